// The shared pieces of usage lines and extended help.
#include "support/UsageText.h"

#include "api/CommandGlobals.h"
#include "support/SupportMessages.h"

// Prints usage lines and extended help from catalogue texts, passing my_name() to each; line ends
// are written by separate dprintfx calls.
void usage_piece(const CatalogMessage& piece) { print_msg(piece, my_name()); }

void usage_end() { dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n"); }

void help_paragraph(const CatalogMessage& paragraph) {
    print_msg(paragraph, my_name());
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
}

// The call order is the printed order, with the optional -q paragraph last.
void extended_usage_common(bool with_quiet) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
    print_msg(cmdmsg::HelpOptions, my_name());
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    help_paragraph(cmdmsg::HelpQuery);
    help_paragraph(cmdmsg::HelpH);
    help_paragraph(cmdmsg::HelpV);
    if (with_quiet) help_paragraph(cmdmsg::HelpQ);
}
