// QxError: printing an error object.
#include "api/QxError.h"

#include "api/CommandGlobals.h"
#include "api/TextServices.h"

// Keeps a message's catalogue numbers, its default text and copies of three arguments, and formats
// them to the default printer or into a string, the command name first.
QxError::QxError(const CatalogMessage& msg, const char* a2, const char* a3, const char* a4)
    : set_(msg.set), number_(msg.number), fmt_(msg.text) {
    // A null argument becomes an empty text.
    args_[0] = a2 ? a2 : "";
    args_[1] = a3 ? a3 : "";
    args_[2] = a4 ? a4 : "";
}

void QxError::explain(unsigned mask) const {
    dprintfx(mask | D_CATALOG, 0, set_, number_, fmt_, my_name(), args_[0].c_str(), args_[1].c_str(),
             args_[2].c_str());
}

string QxError::text() const {
    string out;
    dprintfToBuf(out, 3, fmt_, my_name(), args_[0].c_str(), args_[1].c_str(), args_[2].c_str());
    return out;
}
