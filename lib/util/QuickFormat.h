// quick_vsnprintf: vsnprintf for the texts made many times a cycle, those of plain %s and %d.
#pragma once

#include <cstdarg>
#include <cstddef>

// As vsnprintf: writes at most cap - 1 characters and a terminating NUL
// (nothing when cap is 0) and returns the length the whole text takes. A
// format of plain %s, %d and %% alone is put together here; any other
// conversion, flag, width or precision goes to vsnprintf. A null %s reads
// "(null)", as the C library's.
int quick_vsnprintf(char* buf, size_t cap, const char* fmt, va_list ap);
