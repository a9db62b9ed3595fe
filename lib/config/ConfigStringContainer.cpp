// ConfigStringContainer: lists of configuration texts and numbers.
#include "config/ConfigStringContainer.h"

#include "log/QxExcept.h"

// Copies and hands out fixed sets of text and number lists; the copy constructor starts from a
// fresh Context and leaves the copying to operator=, so both copy the same members.
ConfigStringContainer::ConfigStringContainer(const ConfigStringContainer& o) : Context() { *this = o; }

ConfigStringContainer& ConfigStringContainer::operator=(const ConfigStringContainer& o) {
    if (this == &o) return *this;
    // Copies list by list and leaves the Context base as it is.
    for (int i = 0; i < kTextLists; ++i) texts_[i] = o.texts_[i];
    for (int i = 0; i < kNumberLists; ++i) numbers_[i] = o.numbers_[i];
    return *this;
}

// Members go in reverse order of declaration: numbers_[1], numbers_[0],
// then texts_[3] .. texts_[0].
ConfigStringContainer::~ConfigStringContainer() = default;

Vector<string>& ConfigStringContainer::texts(int i) {
    if (i < 0 || i >= kTextLists) QX_EXCEPT("ConfigStringContainer: no text list %d", i);
    return texts_[i];
}

// Shares the bounds check of the non-const overload, which modifies nothing; the result is const
// again.
const Vector<string>& ConfigStringContainer::texts(int i) const {
    return const_cast<ConfigStringContainer*>(this)->texts(i);
}

Vector<int>& ConfigStringContainer::numbers(int i) {
    if (i < 0 || i >= kNumberLists) QX_EXCEPT("ConfigStringContainer: no number list %d", i);
    return numbers_[i];
}

const Vector<int>& ConfigStringContainer::numbers(int i) const {
    return const_cast<ConfigStringContainer*>(this)->numbers(i);
}
