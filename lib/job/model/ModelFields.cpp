// The non-template parts of the field tables: value reading, counts, names, messages.
#include "job/model/ModelFields.h"

#include <deque>
#include <mutex>
#include <string>

#include "log/Log.h"
#include "util/CString.h"

namespace model {

// Holds the parts of the field tables that depend on no member type: routing nested contexts,
// checking list counts, matching names and reporting failures. The templates in ModelFields.h call
// them while encoding and decoding. A null context fails with 0, while a stream that neither
// encodes nor decodes passes with 1, untouched.
int route_nested(QxStream& s, Element* e) {
    if (!e) return 0;
    if (s.encoding()) return Element::route_encode(s, e);
    if (!s.decoding()) return 1;
    return Element::route_decode(s, e);
}

int list_count_ok(QxStream& s, int n, int min_bytes) {
    // With 12 bytes per element and 1200 bytes of room, 100 elements pass and 101 are refused
    // before any is built.
    if (n >= 0 && n <= kMaxListCount && int64_t(n) * min_bytes <= s.record_room()) return 1;
    dprintfx(D_ROUTE, 0, "%s: refused a list of %d elements from fd %d.\n", dprintf_command(), n, s.get_fd());
    return 0;
}

bool name_matches(const char* field, const char* name) { return strcasecmpx(field, name) == 0; }

void report_write_failed(const char* cls, const char* field, int spec) {
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), field,
             static_cast<long>(spec), cls);
}

void report_refused(const char* cls, const char* field, int spec) {
    dprintfx(D_ROUTE, 0, "%s: %s refused %s (%d) from the stream.\n", dprintf_command(), cls, field, spec);
}

void report_not_a_value(QxStream& s, int type) {
    dprintfx(D_ROUTE, 0, "%s: element of type %d on fd %d where a value belongs.\n", dprintf_command(), type,
             s.get_fd());
}

void name_fields(const char* cls, const int* specs, const char* const* names, size_t n) {
    // add_specification_name keeps the pointer: the texts live here for good.
    static std::mutex lock;
    // A deque leaves its existing strings in place when push_back grows it, so pointers registered
    // earlier stay valid; a vector could move them.
    static std::deque<std::string> texts;
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = 0; i < n; ++i) {
        texts.push_back(std::string(cls) + "." + names[i]);
        add_specification_name(static_cast<QX_Specification>(specs[i]), texts.back().c_str());
    }
}

}  // namespace model
