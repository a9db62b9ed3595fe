// The tables of configuration keywords and stanza fields, with types and defaults.
#pragma once

#include <vector>

#include "config/ConfigValue.h"
#include "config/Stanza.h"

class KeywordTable {
public:
    // The global keywords, in table order.
    static const std::vector<KeywordInfo>& keywords();
    // The fields of one stanza kind. A machine group has the machine fields
    // and "machine_list".
    static const std::vector<KeywordInfo>& fields(StanzaKind kind);

    // Lookups without regard to letter case; null when unknown.
    static const KeywordInfo* find_keyword(const char* name);
    static int keyword_index(const char* name);
    static int field_index(StanzaKind kind, const char* name);
};
