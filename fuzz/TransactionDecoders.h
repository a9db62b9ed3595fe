// The records a user or a peer daemon sends, read as their receivers read them into the model classes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QxStream;

namespace wire_fuzz {

// The fuzz targets, each a family of transactions.
enum class Family { Submit, Query, Request, Report };

struct Transaction {
    int number;
    const char* name;
    Family family;
    // Reads the record's payload (after the opening) in the receiver's order.
    int (*read)(QxStream& s);
};

// Every transaction the decoders know, by number (a number may stand for
// two records, one per direction: each has its own entry).
const std::vector<Transaction>& transactions();
const char* family_name(Family f);

// An input: two bytes, the transaction number (big-endian); one byte of
// knobs (bits 0-1 the peer version, bit 7 small reads of bits 2-6 + 1
// bytes); then the payload, delivered as one record.
struct Input {
    int number = 0;
    uint8_t knobs = 0;
    std::vector<uint8_t> payload;
};
bool parse_input(const uint8_t* data, size_t size, Input& in);
std::vector<uint8_t> make_input(int number, uint8_t knobs, const std::vector<uint8_t>& payload);

// Runs one input through every entry of its number in `family`: 1 when one
// of them read the record whole, 0 when all refused it, -1 when the number
// is not of the family. A model object that decoded is written out again
// and must read back whole (what the schedd spools it must read again);
// when it does not, `fault` says how.
int run(Family family, const Input& in, std::string* fault = nullptr);

}  // namespace wire_fuzz
