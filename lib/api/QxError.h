// An error object of the command-side runtime: a catalogue message with its arguments.
#pragma once

#include "api/CatalogMessage.h"
#include "util/String.h"

// Thrown while the process or a command object is made, or handed back by a
// request; the command prints it with explain() and deletes it.
class QxError {
public:
    // The message's texts after the command name (%2$s, %3$s, %4$s).
    QxError(const CatalogMessage& msg, const char* a2 = "", const char* a3 = "", const char* a4 = "");

    // Prints the message through the default printer with the debug mask
    // `mask` (the catalogue bit is added) and the command name first.
    void explain(unsigned mask) const;
    // The message as the default texts give it.
    string text() const;

    int set() const { return set_; }
    int number() const { return number_; }

private:
    int set_;
    int number_;
    const char* fmt_;
    string args_[3];
};
