// Pieces of the commands' usage lines and extended help that every command shares.
#pragma once

#include "api/CatalogMessage.h"

// Assembled usage lines are printed piece by piece: usage_piece for each
// catalogue piece (set 1 pieces in SupportMessages.h, or the command's own),
// then usage_end.
void usage_piece(const CatalogMessage& piece);
void usage_end();

// The shared start of an assembled extended help, printed after the usage
// line: "\n", "Options:", "\n\n" and the paragraphs of -?, -H and -v (and of
// -q when the command has it), each followed by "\n\n".
void extended_usage_common(bool with_quiet);
// One of the command's own paragraphs, followed by "\n\n".
void help_paragraph(const CatalogMessage& paragraph);
