// ConfigStringContainer: lists of configuration texts and numbers kept together.
#pragma once

#include "stream/Context.h"
#include "stream/Vector.h"
#include "util/String.h"

// Four text lists and two number lists, held by value (an element of
// Vector<ConfigStringContainer>; copying copies the lists, never a
// reference count). Torn down in reverse order: the number lists, then the
// text lists. No lock: the owner's lock guards it. It has no stream form
// of its own (encode gives 0), so a list of them is never routed empty by
// mistake.
class ConfigStringContainer : public Context {
public:
    static constexpr int kTextLists = 4;
    static constexpr int kNumberLists = 2;

    ConfigStringContainer() = default;
    ConfigStringContainer(const ConfigStringContainer& o);
    ConfigStringContainer& operator=(const ConfigStringContainer& o);
    ~ConfigStringContainer() override;

    const char* type_name() const override { return "ConfigStringContainer"; }
    [[nodiscard]] int encode(QxStream&) override { return 0; }

    // List i; an index outside the lists is a program error (ends the process).
    Vector<string>& texts(int i);
    const Vector<string>& texts(int i) const;
    Vector<int>& numbers(int i);
    const Vector<int>& numbers(int i) const;

private:
    Vector<string> texts_[kTextLists];
    Vector<int> numbers_[kNumberLists];
};
