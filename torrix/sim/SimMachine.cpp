// Reads the simulated machine's description and generates its elements.
#include "torrix/sim/SimMachine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace torrixsim {

namespace {

// Indexed by the dimension number 0 to 2 that also indexes size, loc and perm, so the letter order
// must stay X, Y, Z.
const char kDim[3] = {'X', 'Y', 'Z'};

// Switch and wire ids are built from the physical base partition id: switchId(0, "R000") is
// "X_R000", and wireId adds the kind, as in "X_R000_o". d must be 0 to 2.
std::string switchId(int d, const std::string& bp) { return std::string(1, kDim[d]) + "_" + bp; }
std::string wireId(int d, const std::string& bp, char kind) { return switchId(d, bp) + "_" + kind; }

// Accepts a string only if strtol uses it up entirely, so "12x" and "" fail. The limit of a
// million either way also turns down values that overflow long, which strtol clamps. v is left
// untouched on failure, so a caller's default survives.
bool toInt(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || n < -1000000 || n > 1000000) return false;
    v = static_cast<int>(n);
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    // Without a '#', find gives npos and substr keeps the whole line. A '#' cuts even inside a
    // word: "bp R000#1" yields "bp" and "R000".
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// The ring along X: up the odd positions, then down the even ones; the
// pairs (2m, 2m+1) are also joined both ways by split wires.
std::vector<int> xRing(int n) {
    // For n = 5 this gives 0, 1, 3, 4, 2, and for n = 4 it gives 0, 1, 3, 2. No hop spans more
    // than two positions, the closing one back to 0 included.
    std::vector<int> r{0};
    for (int i = 1; i < n; i += 2) r.push_back(i);
    for (int i = (n - 1) / 2 * 2; i > 0; i -= 2) r.push_back(i);
    return r;
}

// The order of a and b does not matter. (0, 1) and (3, 2) are split pairs, while (1, 2) is not
// because its lower end is odd.
bool splitPair(int a, int b, int n) {
    int lo = std::min(a, b), hi = std::max(a, b);
    return lo % 2 == 0 && hi == lo + 1 && hi < n;
}

}  // namespace

std::string bpIdAt(int x, int y, int z) {
    static const char hex[] = "0123456789ABCDEF";
    // One hex digit per axis, so bpIdAt(10, 0, 3) is "RA03". The masks keep the table index in
    // range; ids stay distinct only for positions below 16, which parse ensures by limiting size.
    return std::string("R") + hex[x & 15] + hex[y & 15] + hex[z & 15];
}

namespace {
// Through the index where parse made one, else by a walk.
template <class T>
const T* byId(const std::unordered_map<std::string, int>* index, const std::vector<T>& list, const std::string& id) {
    // The index stores positions in the list, so it is valid only while the list keeps the order
    // it had in buildIndex. The result points into the vector and dies when that vector is
    // reallocated or the element is erased.
    if (index) {
        auto it = index->find(id);
        return it == index->end() ? nullptr : &list[it->second];
    }
    for (const T& x : list)
        if (x.id == id) return &x;
    return nullptr;
}
}  // namespace

const BP* Machine::findBP(const std::string& id) const {
    return byId(index_ ? &index_->bps : nullptr, bps, id);
}

const Switch* Machine::findSwitch(const std::string& id) const {
    return byId(index_ ? &index_->switches : nullptr, switches, id);
}

void Machine::buildIndex() {
    // A new Index is filled and then swapped in, so any other holder of the old shared pointer
    // keeps its contents. emplace ignores an id that is already there, so with duplicates the
    // first element wins, just as in the walk in byId.
    auto index = std::make_shared<Index>();
    for (size_t i = 0; i < bps.size(); ++i) index->bps.emplace(bps[i].id, static_cast<int>(i));
    for (size_t i = 0; i < switches.size(); ++i) index->switches.emplace(switches[i].id, static_cast<int>(i));
    index_ = std::move(index);
}

// Works in two passes: the lines are read first, with element overrides set aside, then the
// elements are generated and the overrides applied to them. This lets size, permute and override
// lines come in any order. Elements are appended to the member vectors without clearing them, so
// it expects a fresh Machine. On failure the members may be partly filled.
bool Machine::parse(const std::string& text, std::string& error) {
    std::vector<int> perm[3];
    int cardsPerBP = 16, ionodesPerCard = 2;
    std::vector<std::vector<std::string>> overrides;
    std::istringstream in(text);
    int lineNo = 0;
    // Returns false so that callers can write "return fail(...)". It reads lineNo by reference,
    // which is why the override pass sets lineNo back to each override's own line before doing
    // anything else.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        const std::string& k = w[0];
        if (k == "size" || k == "bpsize") {
            // Both keys share one check, but only size is capped at 16, because bpIdAt has a
            // single hex digit for each axis.
            int* t = k == "size" ? size : bpSize;
            if (w.size() != 4) return fail(k + " wants three numbers");
            for (int d = 0; d < 3; ++d)
                if (!toInt(w[d + 1], t[d]) || t[d] < 1 || (k == "size" && t[d] > 16))
                    return fail("bad " + k + " " + w[d + 1]);
        } else if (k == "nodecards" && w.size() == 2) {
            if (!toInt(w[1], cardsPerBP) || cardsPerBP < 0 || cardsPerBP > 64) return fail("bad nodecards");
        } else if (k == "ionodes" && w.size() == 2) {
            if (!toInt(w[1], ionodesPerCard) || ionodesPerCard < 0 || ionodesPerCard > 64) return fail("bad ionodes");
        } else if (k == "permute") {
            // find returns npos for a letter other than x, y or z; narrowed to int that becomes
            // negative and is caught by the next test. The length test keeps out words such as
            // "xy", which would otherwise be judged by their first letter.
            int d = w.size() > 1 && w[1].size() == 1 ? std::string("xyz").find(w[1][0]) : std::string::npos;
            if (d < 0 || d > 2) return fail("permute wants x, y or z");
            // A second permute line for the same axis replaces the first. One without entries
            // leaves the list empty, which later means the identity order.
            perm[d].clear();
            for (size_t i = 2; i < w.size(); ++i) {
                int v;
                if (!toInt(w[i], v)) return fail("bad permutation entry " + w[i]);
                perm[d].push_back(v);
            }
        } else if (k == "time" && w.size() >= 2) {
            // Immediate is stored as zero steps. The branch for "steps N" has an empty body
            // because toInt has already written N to timeSteps within the condition.
            if (w[1] == "immediate") timeSteps = 0;
            else if (w[1] == "steps" && w.size() == 3 && toInt(w[2], timeSteps) && timeSteps >= 0) {
            } else return fail("time wants immediate or steps N");
        } else if (k == "calllog" && w.size() == 2) {
            callLog = w[1] != "off";
        } else if (k == "bootimages" || k == "loadimages" || k == "linuxsmpimages") {
            std::string* to = k == "bootimages" ? bootImages : k == "loadimages" ? loadImages : linuxSmpImages;
            size_t most = k == "bootimages" ? 4 : k == "loadimages" ? 2 : 3;
            if (w.size() < 2 || w.size() > most + 1) return fail(k + " wants 1 to " + std::to_string(most) + " names");
            // Slots without a name are set to empty, so a later, shorter line leaves nothing of an
            // earlier one: "loadimages a" gives "a" and "".
            for (size_t i = 0; i < most; ++i) to[i] = i + 1 < w.size() ? w[i + 1] : "";
        } else if (k == "job" && w.size() == 5) {
            Job j;
            j.name = w[1];
            // A lone "-" stands for no partition, since splitting at blanks cannot produce an
            // empty word.
            j.partition = w[4] == "-" ? "" : w[4];
            if (!toInt(w[2], j.number) || !toInt(w[3], j.state)) return fail("bad job numbers");
            jobs.push_back(j);
        } else if (k == "bp" || k == "nodecard" || k == "switch" || k == "wire" || k == "nowire" ||
                   k == "noswitch" || k == "nobp" || k == "addwire" || k == "dupbp") {
            // The line number travels as an extra last word so that errors found in the second
            // pass can still name the line. push_back may move the storage of w, so the reference
            // k must not be read after this.
            w.push_back(std::to_string(lineNo));
            overrides.push_back(w);
        } else {
            return fail("unknown line \"" + line + "\"");
        }
    }
    for (int d = 0; d < 3; ++d) {
        if (perm[d].empty()) {
            for (int i = 0; i < size[d]; ++i) perm[d].push_back(i);
            continue;
        }
        // Sorted, a valid list must read 0 to size - 1: for size 3, "2 0 1" passes and "0 0 2"
        // fails at index 1. The length is compared before seen[i] is read, which keeps the access
        // in bounds. A failure here is reported with the number of the last line read.
        std::vector<int> seen = perm[d];
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < size[d]; ++i)
            if (static_cast<int>(seen.size()) != size[d] || seen[i] != i)
                return fail(std::string("permute ") + "xyz"[d] + " is no permutation of the size");
    }

    // Elements in physical order; the reported location is the permuted one.
    for (int z = 0; z < size[2]; ++z)
        for (int y = 0; y < size[1]; ++y)
            for (int x = 0; x < size[0]; ++x) {
                BP b;
                b.id = bpIdAt(x, y, z);
                // Only loc is permuted; ids and cabling follow physical positions. With "permute x
                // 2 0 1", R000 reports x as 2 but is still wired as position 0.
                b.loc[0] = perm[0][x];
                b.loc[1] = perm[1][y];
                b.loc[2] = perm[2][z];
                for (int c = 0; c < cardsPerBP; ++c) {
                    NodeCard n;
                    char id[16];
                    std::snprintf(id, sizeof id, "N%02d", c);
                    n.id = id;
                    // Spreads the cards evenly over quarters 0 to 3. With 16 cards, card 5 gives 5
                    // * 4 / 16 = 1; with 2 cards, the quarters are 0 and 2.
                    n.quarter = std::min(3, c * 4 / std::max(cardsPerBP, 1));
                    for (int j = 0; j < ionodesPerCard; ++j) {
                        IONode io;
                        char ioid[16], ip[48];
                        std::snprintf(ioid, sizeof ioid, "J%02d", j);
                        // b is not pushed until its cards are done, so bps.size() is the index of
                        // the base partition being built. The last part counts through all its
                        // cards: with 2 per card, node 1 of card 3 gets 3 * 2 + 1 = 7.
                        std::snprintf(ip, sizeof ip, "127.1.%d.%d", static_cast<int>(bps.size()) % 250,
                                      c * ionodesPerCard + j);
                        io.id = ioid;
                        io.ip = ip;
                        n.ionodes.push_back(io);
                    }
                    b.nodecards.push_back(n);
                }
                bps.push_back(b);
            }
    // Id of position i on the line that runs along d through (x, y, z): the coordinate for d is
    // replaced, so the value passed for it is irrelevant.
    auto idAt = [&](int d, int i, int x, int y, int z) {
        int p[3] = {x, y, z};
        p[d] = i;
        return bpIdAt(p[0], p[1], p[2]);
    };
    for (int d = 0; d < 3; ++d)
        for (const BP& b : bps) {
            Switch s;
            s.id = switchId(d, b.id);
            s.bpId = b.id;
            s.dim = d;
            switches.push_back(s);
        }
    for (const BP& b : bps)
        for (int d = 0; d < 3; ++d) {
            // These braces fill Wire by position, and several neighbouring values are plain
            // integers, so a change in the member order of Wire could alter their meaning without
            // a compile error.
            wires.push_back({wireId(d, b.id, 'o'), b.id, switchId(d, b.id), "", 1, 1, 0, 0});
            wires.push_back({wireId(d, b.id, 'i'), switchId(d, b.id), b.id, "", 0, 0, 0, 0});
        }
    // Cables of every line, from the line's first position.
    for (int d = 0; d < 3; ++d) {
        int n = size[d];
        // A line of one position gets no cables; the ring step (0 + 1) % 1 would otherwise join a
        // switch to itself.
        if (n < 2) continue;
        // The loop for axis d itself is held at 0, so each line along d is visited once rather
        // than once per position on it.
        for (int z = 0; z < (d == 2 ? 1 : size[2]); ++z)
            for (int y = 0; y < (d == 1 ? 1 : size[1]); ++y)
                for (int x = 0; x < (d == 0 ? 1 : size[0]); ++x) {
                    auto sw = [&](int i) { return switchId(d, idAt(d, i, x, y, z)); };
                    if (d == 0) {
                        // With an odd n the last position has no partner: n = 5 pairs (0, 1) and
                        // (2, 3) and leaves 4 to the ring cables alone.
                        for (int a = 0; a + 1 < n; a += 2) {
                            wires.push_back({wireId(d, idAt(d, a, x, y, z), 's'), sw(a), sw(a + 1), "", 4, 5, 0, 0});
                            wires.push_back(
                                {wireId(d, idAt(d, a + 1, x, y, z), 's'), sw(a + 1), sw(a), "", 4, 5, 0, 0});
                        }
                        std::vector<int> r = xRing(n);
                        for (int i = 0; i < n; ++i) {
                            int a = r[i], b = r[(i + 1) % n];
                            // Hops within a split pair already have their 's' wires. For n = 4 the
                            // ring is 0, 1, 3, 2, so 0 to 1 and 3 to 2 are skipped and cables run
                            // from 1 to 3 and from 2 to 0. For n = 2 no 'p' cable remains.
                            if (splitPair(a, b, n)) continue;
                            wires.push_back({wireId(d, idAt(d, a, x, y, z), 'p'), sw(a), sw(b), "", 2, 3, 0, 0});
                        }
                    } else {
                        // Y and Z are plain rings in index order. Each wire is named after its
                        // source, so for n = 2 the two opposite cables still have different ids.
                        for (int i = 0; i < n; ++i)
                            wires.push_back(
                                {wireId(d, idAt(d, i, x, y, z), 'p'), sw(i), sw((i + 1) % n), "", 2, 3, 0, 0});
                    }
                }
    }

    // Per-element overrides, in file order.
    for (const std::vector<std::string>& o : overrides) {
        lineNo = std::atoi(o.back().c_str());
        std::vector<std::string> w(o.begin(), o.end() - 1);
        const std::string& k = w[0];
        // Walks the name and value pairs that start at word number from; the callers' length
        // checks ensure w.size() is at least from, as the subtraction is unsigned. set receives
        // the value both as text and as a number, which is 0 when isInt is false. Fields before a
        // bad one stay applied.
        auto setFields = [&](size_t from, auto&& set) -> bool {
            if ((w.size() - from) % 2 != 0) return fail("fields come in pairs");
            for (size_t i = from; i < w.size(); i += 2) {
                int v = 0;
                bool isInt = toInt(w[i + 1], v);
                if (!set(w[i], w[i + 1], v, isInt)) return fail("bad field " + w[i] + " " + w[i + 1]);
            }
            return true;
        };
        if (k == "bp" && w.size() >= 2) {
            auto it = std::find_if(bps.begin(), bps.end(), [&](const BP& b) { return b.id == w[1]; });
            if (it == bps.end()) return fail("no base partition " + w[1]);
            BP& b = *it;
            bool ok = setFields(2, [&](const std::string& f, const std::string& s, int v, bool n) {
                // Tested before the number check because an id is text. Only the base partition is
                // renamed: its switches and wires keep ids made from the old name, and later
                // override lines must use the new one.
                if (f == "id") { b.id = s; return true; }
                if (!n) return false;
                if (f == "state") b.state = v;
                else if (f == "sdb") b.sdb = v;
                else if (f == "cards") b.cards = v;
                else if (f == "memory") b.memory = v;
                else if (f == "x" || f == "y" || f == "z") b.loc[f[0] - 'x'] = v;
                else if (f == "nodecards" && v >= 0 && v <= static_cast<int>(b.nodecards.size())) b.nodecards.resize(v);
                else if (f == "ionodes" && v >= 0) for (NodeCard& c : b.nodecards) c.ionodes.resize(std::min<size_t>(v, c.ionodes.size()));
                else return false;
                return true;
            });
            if (!ok) return false;
        } else if (k == "nobp" && w.size() == 2) {
            auto it = std::find_if(bps.begin(), bps.end(), [&](const BP& b) { return b.id == w[1]; });
            if (it == bps.end()) return fail("no base partition " + w[1]);
            // Only the base partition goes; its switches and wires stay until noswitch or nowire
            // lines remove them.
            bps.erase(it);
        } else if (k == "dupbp" && w.size() == 2) {
            // On a fresh Machine the index does not exist yet, so findBP walks bps and sees
            // earlier renames, removals and changes. The duplicate is taken with those changes and
            // keeps the same id. b points into bps and must not be used after the push_back.
            const BP* b = findBP(w[1]);
            if (!b) return fail("no base partition " + w[1]);
            BP copy = *b;
            bps.push_back(copy);
        } else if (k == "nodecard" && w.size() >= 3) {
            auto it = std::find_if(bps.begin(), bps.end(), [&](const BP& b) { return b.id == w[1]; });
            if (it == bps.end()) return fail("no base partition " + w[1]);
            auto c = std::find_if(it->nodecards.begin(), it->nodecards.end(),
                                  [&](const NodeCard& n) { return n.id == w[2]; });
            if (c == it->nodecards.end()) return fail("no node card " + w[2]);
            NodeCard& card = *c;
            // Here an ionodes count above the card's own is refused, whereas the same field on a
            // bp line trims each card to at most that number and leaves shorter cards alone.
            bool ok = setFields(3, [&](const std::string& f, const std::string& s, int v, bool n) {
                if (f == "id") { card.id = s; return true; }
                if (!n) return false;
                if (f == "state") card.state = v;
                else if (f == "quarter") card.quarter = v;
                else if (f == "sdb") card.sdb = v;
                else if (f == "ionodes" && v >= 0 && v <= static_cast<int>(card.ionodes.size())) card.ionodes.resize(v);
                else return false;
                return true;
            });
            if (!ok) return false;
        } else if ((k == "switch" || k == "wire") && w.size() >= 2) {
            // Stays false when no element matches, so a missing element and a bad field end in the
            // same message, which replaces the one set by setFields. Elements sharing an id are
            // all changed, and the last one decides ok.
            bool ok = false;
            if (k == "switch") {
                for (Switch& s : switches)
                    if (s.id == w[1])
                        ok = setFields(2, [&](const std::string& f, const std::string&, int v, bool n) {
                            if (!n) return false;
                            if (f == "state") s.state = v;
                            else if (f == "dim") s.dim = v;
                            else return false;
                            return true;
                        });
            } else {
                for (Wire& x : wires)
                    if (x.id == w[1])
                        ok = setFields(2, [&](const std::string& f, const std::string& s, int v, bool n) {
                            if (f == "partition") { x.partId = s; return true; }
                            if (!n) return false;
                            if (f == "state") x.state = v;
                            else if (f == "partstate") x.partState = v;
                            else return false;
                            return true;
                        });
            }
            if (!ok) return fail("no " + k + " " + w[1] + " or bad fields");
        } else if ((k == "nowire" || k == "noswitch") && w.size() == 2) {
            // remove_if drops every element with the id and does not say whether there was one, so
            // the count before is compared with the count after.
            size_t before = k == "nowire" ? wires.size() : switches.size();
            if (k == "nowire")
                wires.erase(std::remove_if(wires.begin(), wires.end(), [&](const Wire& x) { return x.id == w[1]; }),
                            wires.end());
            else
                switches.erase(std::remove_if(switches.begin(), switches.end(),
                                              [&](const Switch& x) { return x.id == w[1]; }),
                               switches.end());
            if (before == (k == "nowire" ? wires.size() : switches.size())) return fail("no element " + w[1]);
        } else if (k == "addwire" && w.size() == 6) {
            // The words are id, from, from port, to, to port. The two ends are not looked up, so a
            // wire may name an element that does not exist.
            Wire x;
            x.id = w[1];
            x.from = w[2];
            x.to = w[4];
            if (!toInt(w[3], x.fromPort) || !toInt(w[5], x.toPort)) return fail("bad ports");
            wires.push_back(x);
        } else {
            return fail("bad " + k + " line");
        }
    }
    // Must come after the last override, because renames, erasures and appends change the ids and
    // positions that the index records.
    buildIndex();
    return true;
}

// The pointer goes into parts, so adding or removing partitions can invalidate it. Null means no
// such id; findJob follows the same rules for jobs.
Partition* PartitionTable::find(const std::string& id) {
    for (Partition& p : parts)
        if (p.id == id) return &p;
    return nullptr;
}

Job* PartitionTable::findJob(const std::string& name) {
    for (Job& j : jobs)
        if (j.name == name) return &j;
    return nullptr;
}

// One line per partition: fields separated by tabs, lists by blanks.
namespace {

// A partition's switches as words "ID:from-to,from-to" (the pairs may be none).
std::string switchList(const Partition& p) {
    std::string s;
    for (size_t i = 0; i < p.switches.size(); ++i) {
        s += (s.empty() ? "" : " ") + p.switches[i] + ":";
        // switchPairs runs parallel to switches but may be shorter; a switch without pairs is
        // written as "X_R000:", one with two as "X_R000:0-1,2-3".
        if (i < p.switchPairs.size())
            for (size_t k = 0; k < p.switchPairs[i].size(); ++k)
                s += (k ? "," : "") + std::to_string(p.switchPairs[i][k].first) + "-" +
                     std::to_string(p.switchPairs[i][k].second);
    }
    return s;
}

bool parseSwitches(const std::vector<std::string>& ws, Partition& p) {
    for (const std::string& w : ws) {
        size_t colon = w.find(':');
        p.switches.push_back(w.substr(0, colon));
        // An empty pair list is added for each switch, even one without a colon, so that both
        // vectors keep the same length and index.
        p.switchPairs.emplace_back();
        if (colon == std::string::npos) continue;
        std::string rest = w.substr(colon + 1);
        size_t start = 0;
        while (start < rest.size()) {
            size_t comma = rest.find(',', start);
            std::string pair = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // The first dash separates the numbers, so "from" cannot be negative: "-1-2" leaves an
            // empty first part, which toInt refuses. On failure p is left half filled and the
            // caller drops it.
            size_t dash = pair.find('-');
            int f = 0, t = 0;
            if (dash == std::string::npos || !toInt(pair.substr(0, dash), f) || !toInt(pair.substr(dash + 1), t))
                return false;
            p.switchPairs.back().emplace_back(f, t);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

}  // namespace

// The field order is the file format and must agree with the indices used in parse. Nothing is
// escaped, so names, options and descriptions must not contain tabs or newlines.
std::string PartitionTable::text() const {
    std::string out;
    auto list = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& e : v) s += (s.empty() ? "" : " ") + e;
        return s;
    };
    for (const Partition& p : parts) {
        out += "partition\t" + p.id + "\t" + std::to_string(p.state) + "\t" + std::to_string(p.stepsLeft) + "\t" +
               std::to_string(p.small) + "\t" + std::to_string(p.connection) + "\t" + p.owner + "\t" +
               p.bootOptions + "\t" + p.description + "\t" + list(p.bps) + "\t" + list(p.nodecards) + "\t" +
               switchList(p) + "\t" + list(p.users) + "\t" + p.bootImage + "\t" + p.loadImages[0] + "\t" +
               p.loadImages[1] + "\n";
    }
    for (const Job& j : jobs)
        out += "job\t" + j.name + "\t" + std::to_string(j.number) + "\t" + std::to_string(j.state) + "\t" +
               j.partition + "\t" + j.user + "\n";
    return out;
}

bool PartitionTable::parse(const std::string& text, std::string& error) {
    // The old content is dropped before reading, so after a failure the table holds the entries
    // that came before the damaged line.
    parts.clear();
    jobs.clear();
    std::istringstream in(text);
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        if (line.empty()) continue;
        std::vector<std::string> f;
        size_t start = 0;
        // Unlike words, this keeps empty fields, so a partition without images still yields 16
        // fields. The piece after the last tab is added below, hence f[0] always exists.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f[0] == "job") {
            Job j;
            // The field count is tested first; the short circuit then protects the indexed reads
            // that follow.
            if (f.size() != 6 || f[1].empty() || !toInt(f[2], j.number) || !toInt(f[3], j.state)) {
                error = "state line " + std::to_string(lineNo) + " is damaged";
                return false;
            }
            j.name = f[1];
            j.partition = f[4];
            j.user = f[5];
            jobs.push_back(j);
            continue;
        }
        Partition p;
        // A line of 13 fields is one written before partitions had images.
        if ((f.size() != 13 && f.size() != 16) || f[0] != "partition" || !toInt(f[2], p.state) || !toInt(f[3], p.stepsLeft) ||
            !toInt(f[4], p.small) || !toInt(f[5], p.connection)) {
            error = "state line " + std::to_string(lineNo) + " is damaged";
            return false;
        }
        p.id = f[1];
        p.owner = f[6];
        p.bootOptions = f[7];
        p.description = f[8];
        p.bps = words(f[9]);
        p.nodecards = words(f[10]);
        p.users = words(f[12]);
        // Shorter lines leave the images as a new Partition has them.
        if (f.size() == 16) {
            p.bootImage = f[13];
            p.loadImages[0] = f[14];
            p.loadImages[1] = f[15];
        }
        // The partition is appended only after its switches parse, so a damaged one never reaches
        // parts.
        if (!parseSwitches(words(f[11]), p)) {
            error = "state line " + std::to_string(lineNo) + " is damaged";
            return false;
        }
        parts.push_back(p);
    }
    return true;
}

}  // namespace torrixsim
