// BTree and BT_Path: node storage, search, insertion with splits, deletion with rebalancing, walks.
#include "util/BTree.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "log/QxExcept.h"

// One node in one allocation: the elements (one spare slot, used while a
// node overflows just before it splits) and, for inner nodes, the children
// with the element count of each child's subtree. A root leaf starts with
// room for a few elements and grows to the node size: most trees (a
// machine's steps) stay that small, and a full node per tree is what they
// would otherwise pay for.
struct BTreeNode {
    int n;
    int cap;            // elements held before the node splits (node_size but in a young root leaf)
    bool leaf;
    bool embedded = false;   // in its tree's own storage: freeing it frees nothing
    void** elem;        // cap + 1 slots
    BTreeNode** child;  // inner nodes: node_size + 2 slots
    int64_t* size;      // inner nodes: node_size + 2 slots
};

namespace {

// Stamps are unique across all trees, so a path taken on one tree never
// passes for a current path on another.
std::atomic<uint64_t> g_next_stamp{1};

uint64_t fresh_stamp() { return g_next_stamp.fetch_add(1, std::memory_order_relaxed); }

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int64_t subtree_count(const BTreeNode* node) {
    int64_t total = node->n;
    if (!node->leaf)
        for (int i = 0; i <= node->n; ++i) total += node->size[i];
    return total;
}

void move_elems(void** to, void** from, int count) {
    if (count > 0) memmove(to, from, static_cast<size_t>(count) * sizeof(void*));
}
void move_children(BTreeNode* node, int to, int from, int count) {
    if (count <= 0) return;
    memmove(node->child + to, node->child + from, static_cast<size_t>(count) * sizeof(BTreeNode*));
    memmove(node->size + to, node->size + from, static_cast<size_t>(count) * sizeof(int64_t));
}
// Copies children [from, from + count) of `src` to slot `to` of `dst`.
void copy_children(BTreeNode* dst, int to, const BTreeNode* src, int from, int count) {
    if (count <= 0) return;
    memcpy(dst->child + to, src->child + from, static_cast<size_t>(count) * sizeof(BTreeNode*));
    memcpy(dst->size + to, src->size + from, static_cast<size_t>(count) * sizeof(int64_t));
}

// A node with room for `cap` elements (a young root leaf) or, for an inner
// node or a larger `cap`, for `most` (the node size).
BTreeNode* make_node(bool leaf, int cap, int most) {
    if (cap <= 0 || cap > most || !leaf) cap = most;
    size_t bytes = sizeof(BTreeNode) + static_cast<size_t>(cap + 1) * sizeof(void*);
    if (!leaf) bytes += static_cast<size_t>(most + 2) * (sizeof(BTreeNode*) + sizeof(int64_t));
    char* mem = static_cast<char*>(::operator new(bytes));
    BTreeNode* node = new (mem) BTreeNode;
    char* p = mem + sizeof(BTreeNode);
    node->n = 0;
    node->cap = cap;
    node->leaf = leaf;
    node->elem = reinterpret_cast<void**>(p);
    p += static_cast<size_t>(cap + 1) * sizeof(void*);
    node->child = leaf ? nullptr : reinterpret_cast<BTreeNode**>(p);
    p += leaf ? 0 : static_cast<size_t>(most + 2) * sizeof(BTreeNode*);
    node->size = leaf ? nullptr : reinterpret_cast<int64_t*>(p);
    return node;
}

// The room a root leaf starts with.
constexpr int kYoungRoot = 4;

}  // namespace

// ---- BTree ----------------------------------------------------------------

BTree::BTree(int node_size, int /*depth*/, int, int, int, int, int leaf_min, int inner_min,
             Compare compare)
    : max_(clamp(node_size, 3, 1024)),
      min_leaf_(clamp(leaf_min, 1, max_ / 2)),
      min_inner_(clamp(inner_min, 1, max_ / 2)),
      compare_(compare),
      stamp_(fresh_stamp()) {}

BTree::~BTree() { free_subtree(root_); }

void BTree::destroy() {
    free_subtree(root_);
    root_ = nullptr;
    depth_ = 0;
    count_.store(0, std::memory_order_relaxed);
    restamp();
}

BTreeNode* BTree::new_node(bool leaf) const { return make_node(leaf, max_, max_); }

// Only an empty tree makes one, and a tree is empty only once every node it
// had is freed: the storage is never held by two nodes.
BTreeNode* BTree::young_root() {
    const int cap = std::min(kYoungRoot, max_);
    static_assert(sizeof(BTreeNode) + (kYoungRoot + 1) * sizeof(void*) <= kYoungBytes);
    BTreeNode* node = new (young_) BTreeNode;
    node->n = 0;
    node->cap = cap;
    node->leaf = true;
    node->embedded = true;
    node->elem = reinterpret_cast<void**>(young_ + sizeof(BTreeNode));
    node->child = nullptr;
    node->size = nullptr;
    return node;
}

void BTree::free_node(BTreeNode* node) {
    const bool embedded = node->embedded;
    node->~BTreeNode();
    if (!embedded) ::operator delete(static_cast<void*>(node));
}

void BTree::free_subtree(BTreeNode* node) {
    if (!node) return;
    if (!node->leaf)
        for (int i = 0; i <= node->n; ++i) free_subtree(node->child[i]);
    free_node(node);
}

int BTree::min_fill(const BTreeNode* node) const { return node->leaf ? min_leaf_ : min_inner_; }

void BTree::restamp() { stamp_ = fresh_stamp(); }

namespace {
// The element counts of the nodes of one level of a tree built from sorted
// items: each node holds lo .. hi of them (a lone root may hold fewer),
// and one item between two neighbours goes up to the level above. Nodes
// are filled to about three quarters, so that the next inserts do not split
// them at once; the bounds win where the items cannot be spread so.
std::vector<int> level_fills(int64_t items, int lo, int hi) {
    if (items <= hi) return {static_cast<int>(items)};
    const int64_t slots = items + 1;   // each node's items and the one that goes up after it
    const int64_t target = std::max(lo, hi * 3 / 4);
    const int64_t fewest = (slots + hi) / (hi + 1);   // none above hi
    const int64_t most = std::max(fewest, slots / (lo + 1));   // none below lo, where fewest allows it
    const int64_t nodes = std::clamp((slots + target) / (target + 1), fewest, most);
    const int64_t held = items - (nodes - 1);
    std::vector<int> fills(static_cast<size_t>(nodes), static_cast<int>(held / nodes));
    for (int64_t i = 0; i < held % nodes; ++i) ++fills[static_cast<size_t>(i)];
    return fills;
}
}  // namespace

void BTree::assign_sorted(void* const* elements, int n) {
    if (n < 0) QX_EXCEPT("BTree assigned %d elements", n);
    struct Built {
        BTreeNode* node;
        int64_t count;
    };
    std::vector<BTreeNode*> made;
    BTreeNode* root = nullptr;
    int depth = 0;
    try {
        if (n > 0) {
            std::vector<Built> level;
            std::vector<void*> up;   // the items between the level's nodes
            int at = 0;
            const std::vector<int> leaves = level_fills(n, min_leaf_, max_);
            for (size_t g = 0; g < leaves.size(); ++g) {
                made.push_back(nullptr);   // room first: a node made is never lost
                BTreeNode* leaf = made.back() = new_node(true);
                std::copy(elements + at, elements + at + leaves[g], leaf->elem);
                leaf->n = leaves[g];
                at += leaves[g];
                level.push_back({leaf, leaves[g]});
                if (g + 1 < leaves.size()) up.push_back(elements[at++]);
            }
            depth = 1;
            while (level.size() > 1) {
                std::vector<Built> parents;
                std::vector<void*> above;
                size_t c = 0;
                size_t s = 0;
                const std::vector<int> fills = level_fills(static_cast<int64_t>(up.size()), min_inner_, max_);
                for (size_t g = 0; g < fills.size(); ++g) {
                    made.push_back(nullptr);
                    BTreeNode* inner = made.back() = new_node(false);
                    int64_t total = fills[g];
                    for (int i = 0; i <= fills[g]; ++i, ++c) {
                        inner->child[i] = level[c].node;
                        inner->size[i] = level[c].count;
                        total += level[c].count;
                        if (i < fills[g]) inner->elem[i] = up[s++];
                    }
                    inner->n = fills[g];
                    parents.push_back({inner, total});
                    if (g + 1 < fills.size()) above.push_back(up[s++]);
                }
                level.swap(parents);
                up.swap(above);
                ++depth;
            }
            root = level[0].node;
        }
    } catch (...) {
        for (BTreeNode* node : made)
            if (node) free_node(node);
        throw;
    }
    free_subtree(root_);
    root_ = root;
    depth_ = depth;
    count_.store(n, std::memory_order_relaxed);
    restamp();
}

namespace {
void visit_in_order(const BTreeNode* node, void (*fn)(void*, void*), void* arg) {
    for (int i = 0; i < node->n; ++i) {
        if (!node->leaf) visit_in_order(node->child[i], fn, arg);
        fn(node->elem[i], arg);
    }
    if (!node->leaf) visit_in_order(node->child[node->n], fn, arg);
}
}  // namespace

void BTree::visit(void (*fn)(void* element, void* arg), void* arg) const {
    if (root_) visit_in_order(root_, fn, arg);
}

void BTree::elements(std::vector<void*>& out) const {
    out.reserve(out.size() + static_cast<size_t>(count()));
    visit([](void* e, void* o) { static_cast<std::vector<void*>*>(o)->push_back(e); }, &out);
}

int BTree::check(Compare order, string* why) const {
    struct Checker {
        const BTree& t;
        Compare order;
        string* why;
        void* prev = nullptr;
        bool have_prev = false;

        bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
            if (why) {
                char buf[256];
                va_list ap;
                va_start(ap, fmt);
                vsnprintf(buf, sizeof buf, fmt, ap);
                va_end(ap);
                *why = buf;
            }
            return false;
        }
        bool element(void* e) {
            if (have_prev && order(prev, e) >= 0) return fail("elements out of order");
            prev = e;
            have_prev = true;
            return true;
        }
        // The subtree's element count, or -1 when a rule is broken.
        int64_t walk(const BTreeNode* node, int level) {
            bool root = level == 0;
            if (node->n < (root ? 1 : t.min_fill(node)) || node->n > t.max_ || node->n > node->cap)
                return fail("level %d holds %d elements", level, node->n) ? 0 : -1;
            if (node->leaf != (level == t.depth_ - 1))
                return fail("a %s at level %d of %d", node->leaf ? "leaf" : "inner node", level, t.depth_)
                           ? 0 : -1;
            if (node->leaf) {
                for (int i = 0; i < node->n; ++i)
                    if (!element(node->elem[i])) return -1;
                return node->n;
            }
            int64_t total = node->n;
            for (int i = 0; i <= node->n; ++i) {
                int64_t s = walk(node->child[i], level + 1);
                if (s < 0) return -1;
                if (s != node->size[i])
                    return fail("level %d child %d counts %lld, holds %lld", level, i,
                                static_cast<long long>(node->size[i]), static_cast<long long>(s))
                               ? 0 : -1;
                total += s;
                if (i < node->n && !element(node->elem[i])) return -1;
            }
            return total;
        }
    };
    Checker c{*this, order ? order : compare_, why};
    if (!root_) {
        if (count() != 0 || depth_ != 0) return c.fail("an empty tree counts %d at depth %d", count(), depth_);
        return 1;
    }
    if (!c.order) return c.fail("no comparison function");
    int64_t total = c.walk(root_, 0);
    if (total < 0) return 0;
    if (total != count()) return c.fail("the tree counts %d, holds %lld", count(), static_cast<long long>(total));
    return 1;
}

// ---- BT_Path: vector handling -----------------------------------------------

// A path that must grow grows at once to room for a tree of a few levels:
// grown by what each step needed, the first element put in a tree made its
// path allocate twice.
constexpr int kPathLevels = 4;

// Out of line: the walks cut and lengthen their paths all the time, and
// the path that grows is rare.
[[gnu::noinline]] static void grow_path(BT_Path::PathVector& pv, int nlevels) {
    if (nlevels >= 0 && nlevels < kPathLevels) {
        const int keep = pv.size();
        if (pv.resize(kPathLevels + 1) >= 0) pv.resize(keep);
    }
    if (pv.resize(nlevels + 1) < 0) QX_EXCEPT("BTree path vector cannot hold %d levels", nlevels);
}

[[gnu::always_inline]] inline void BT_Path::truncate(PathVector& pv, int nlevels) {
    if (nlevels >= 0 && nlevels + 1 < pv.getCapacity())
        pv.resize(nlevels + 1);
    else
        grow_path(pv, nlevels);
}

[[gnu::always_inline]] inline void BT_Path::reserve(PathVector& pv, int nlevels) {
    int keep = pv.size();
    if (keep >= nlevels + 1) return;
    truncate(pv, nlevels);
    pv.resize(keep);
}

[[gnu::always_inline]] inline void BT_Path::set_level(PathVector& pv, int j, BTreeNode* node, int index) {
    if (pv.size() < j + 2) truncate(pv, j + 1);
    PList& e = level(pv, j);
    e.node = node;
    e.index = index;
    e.mode = kNone;
    e.stamp = 0;
}

[[gnu::always_inline]] inline void BT_Path::finish(PathVector& pv, Mode mode) {
    PList& h = pv[0];
    h.node = nullptr;
    h.index = levels(pv);
    h.mode = mode;
    h.stamp = tree->stamp_;
    if (&pv == own_) position = levels(pv);
}

[[gnu::always_inline]] inline BT_Path::State BT_Path::state(const PathVector& pv) const {
    if (&pv == own_ && position == -1) return kUnpositioned;
    if (pv.size() < 1 || pv[0].mode == kNone) return kUnpositioned;
    // A change through another path may have freed the nodes this one names.
    if (pv[0].stamp != tree->stamp_) QX_EXCEPT("BTree path used after its tree changed");
    return kValid;
}

int BT_Path::descend(PathVector& pv, int j, bool leftmost) {
    BTreeNode* node = level(pv, j).node->child[level(pv, j).index];
    for (;;) {
        ++j;
        set_level(pv, j, node, leftmost ? 0 : node->n);
        if (node->leaf) break;
        node = node->child[leftmost ? 0 : node->n];
    }
    truncate(pv, j + 1);
    return j;
}

int64_t BT_Path::rank_of(PathVector& pv) {
    int d = levels(pv) - 1;
    int64_t r = 0;
    for (int j = 0; j <= d; ++j) {
        const PList& e = level(pv, j);
        r += e.index;
        if (!e.node->leaf)
            for (int i = 0; i < e.index + (j == d ? 1 : 0); ++i) r += e.node->size[i];
    }
    return r;
}

// Stands the path at the gap before the element of the given rank (after
// the last element when rank is the count).
void BT_Path::place_at_rank(PathVector& pv, int64_t r) {
    truncate(pv, 0);
    BTreeNode* node = tree->root_;
    for (int j = 0; node; ++j) {
        if (node->leaf) {
            set_level(pv, j, node, static_cast<int>(r));
            break;
        }
        int i = 0;
        for (; i < node->n; ++i) {
            if (r < node->size[i]) break;
            if (r == node->size[i]) {
                set_level(pv, j, node, i);
                truncate(pv, j + 1);
                finish(pv, kGap);
                return;
            }
            r -= node->size[i] + 1;
        }
        set_level(pv, j, node, i);
        node = node->child[i];
    }
    finish(pv, kGap);
}

// ---- BT_Path: search and walks ----------------------------------------------

void* BT_Path::locate_value(PathVector& pv, void* key, BTree::Compare cmp) {
    BTree::Compare c = cmp ? cmp : tree->compare_;
    if (!c) QX_EXCEPT("BTree searched without a comparison function");
    truncate(pv, 0);
    BTreeNode* node = tree->root_;
    for (int j = 0; node; ++j) {
        int lo = 0;
        int hi = node->n;
        while (lo < hi) {
            int mid = static_cast<int>(static_cast<unsigned>(lo + hi) >> 1);
            int r = c(node->elem[mid], key);
            if (r < 0) {
                lo = mid + 1;
            } else if (r > 0) {
                hi = mid;
            } else {
                set_level(pv, j, node, mid);
                truncate(pv, j + 1);
                finish(pv, kAt);
                return node->elem[mid];
            }
        }
        set_level(pv, j, node, lo);
        if (node->leaf) {
            truncate(pv, j + 1);
            break;
        }
        node = node->child[lo];
    }
    finish(pv, kGap);
    return nullptr;
}

void* BT_Path::locate_first(PathVector& pv) {
    truncate(pv, 0);
    BTreeNode* root = tree->root_;
    if (!root) {
        finish(pv, kGap);
        return nullptr;
    }
    set_level(pv, 0, root, 0);
    int j = root->leaf ? 0 : descend(pv, 0, true);
    finish(pv, kAt);
    return level(pv, j).node->elem[0];
}

void* BT_Path::locate_last(PathVector& pv) {
    truncate(pv, 0);
    BTreeNode* root = tree->root_;
    if (!root) {
        finish(pv, kGap);
        return nullptr;
    }
    set_level(pv, 0, root, root->n);
    int j = root->leaf ? 0 : descend(pv, 0, false);
    PList& e = level(pv, j);
    e.index = e.node->n - 1;
    finish(pv, kAt);
    return e.node->elem[e.index];
}

void* BT_Path::locate_next(PathVector& pv) {
    if (state(pv) == kUnpositioned || levels(pv) == 0) return nullptr;
    const int d = levels(pv) - 1;
    BTreeNode* x = level(pv, d).node;
    const int k = level(pv, d).index;
    if (pv[0].mode == kAt) {
        if (!x->leaf) {
            level(pv, d).index = k + 1;
            int j = descend(pv, d, true);
            finish(pv, kAt);
            return level(pv, j).node->elem[0];
        }
        if (k + 1 < x->n) {
            level(pv, d).index = k + 1;
            finish(pv, kAt);
            return x->elem[k + 1];
        }
    } else if (k < x->n) {   // a gap before element k
        finish(pv, kAt);
        return x->elem[k];
    }
    // Past the end of leaf x: the next element is in the nearest ancestor
    // that was left by a child with an element to its right.
    for (int j = d - 1; j >= 0; --j) {
        const PList& e = level(pv, j);
        if (e.index < e.node->n) {
            void* found = e.node->elem[e.index];
            truncate(pv, j + 1);
            finish(pv, kAt);
            return found;
        }
    }
    level(pv, d).index = x->n;
    finish(pv, kGap);
    return nullptr;
}

void* BT_Path::locate_previous(PathVector& pv) {
    if (state(pv) == kUnpositioned || levels(pv) == 0) return nullptr;
    const int d = levels(pv) - 1;
    BTreeNode* x = level(pv, d).node;
    const int k = level(pv, d).index;
    if (!x->leaf) {
        // At element k or just before it: the last element of child k comes first.
        int j = descend(pv, d, false);
        PList& e = level(pv, j);
        e.index = e.node->n - 1;
        finish(pv, kAt);
        return e.node->elem[e.index];
    }
    if (k > 0) {
        level(pv, d).index = k - 1;
        finish(pv, kAt);
        return x->elem[k - 1];
    }
    for (int j = d - 1; j >= 0; --j) {
        PList& e = level(pv, j);
        if (e.index > 0) {
            e.index -= 1;
            void* found = e.node->elem[e.index];
            truncate(pv, j + 1);
            finish(pv, kAt);
            return found;
        }
    }
    level(pv, d).index = 0;
    finish(pv, kGap);
    return nullptr;
}

void* BT_Path::current(PathVector& pv) const {
    if (state(pv) == kUnpositioned || levels(pv) == 0 || pv[0].mode != kAt) return nullptr;
    const PList& e = level(pv, levels(pv) - 1);
    return e.node->elem[e.index];
}

// ---- BT_Path: changes -----------------------------------------------------

int BT_Path::insert_element(PathVector& pv, void* element) {
    BTree& t = *tree;
    if (t.count() == INT_MAX) return 0;
    if (!t.root_) {
        reserve(pv, 1);
        BTreeNode* root = t.young_root();
        root->n = 1;
        root->elem[0] = element;
        t.root_ = root;
        t.depth_ = 1;
        t.count_.store(1, std::memory_order_relaxed);
        t.restamp();
        truncate(pv, 0);
        set_level(pv, 0, root, 0);
        finish(pv, kAt);
        return 1;
    }
    if (state(pv) == kUnpositioned || levels(pv) == 0) return 0;

    // Everything that can fail is done before the tree changes: room for
    // the longest path plus a new root, and the nodes the splits will need.
    reserve(pv, t.depth_ + 1);
    int d = levels(pv) - 1;
    // Before element k of an inner node is after the last element of child k.
    if (!level(pv, d).node->leaf) d = descend(pv, d, false);
    if (BTreeNode* young = level(pv, d).node; young->n == young->cap && young->cap < t.max_) {
        // Only a root leaf is young: it moves to a roomier node, and every
        // other path on the tree is left behind by the change anyway.
        BTreeNode* grown = make_node(true, young->cap * 2, t.max_);
        move_elems(grown->elem, young->elem, young->n);
        grown->n = young->n;
        BTree::free_node(young);
        t.root_ = grown;
        level(pv, d).node = grown;
    }
    int splits = 0;
    for (int j = d; j >= 0 && level(pv, j).node->n == t.max_; --j) ++splits;
    // Most inserts split nothing: the spare nodes' list costs an allocation
    // only for a split deeper than a few levels.
    constexpr int kInlineSpares = 8;
    BTreeNode* inline_spare[kInlineSpares];
    std::vector<BTreeNode*> more;
    BTreeNode** spare = inline_spare;
    int made = 0;
    try {
        if (splits + 1 > kInlineSpares) {
            more.resize(static_cast<size_t>(splits) + 1);
            spare = more.data();
        }
        for (int i = 0; i < splits; ++i) spare[made++] = t.new_node(i == 0);
        if (splits == d + 1) spare[made++] = t.new_node(false);
    } catch (...) {
        for (int i = 0; i < made; ++i) BTree::free_node(spare[i]);
        throw;
    }

    BTreeNode* leaf = level(pv, d).node;
    const int i = level(pv, d).index;
    move_elems(leaf->elem + i + 1, leaf->elem + i, leaf->n - i);
    leaf->elem[i] = element;
    leaf->n++;
    for (int j = 0; j < d; ++j) level(pv, j).node->size[level(pv, j).index] += 1;
    t.count_.fetch_add(1, std::memory_order_relaxed);

    size_t used = 0;
    for (int j = d; level(pv, j).node->n > t.max_; --j) {
        if (j == 0) {
            split_level(pv, 0, spare[used], spare[used + 1]);
            used += 2;
            break;
        }
        split_level(pv, j, spare[used++], nullptr);
    }
    t.restamp();
    finish(pv, kAt);
    return 1;
}

// Splits the overflowing node at level j around its middle element, which
// moves up into the parent (or a new root), and keeps the path on the
// element it stands at: the path's last level is that element, the levels
// above are the children taken.
void BT_Path::split_level(PathVector& pv, int j, BTreeNode* right, BTreeNode* new_root) {
    BTree& t = *tree;
    BTreeNode* x = level(pv, j).node;
    const int p = level(pv, j).index;
    const bool element_here = j == levels(pv) - 1;
    const int n = x->n;
    const int mid = n / 2;
    void* median = x->elem[mid];

    right->n = n - mid - 1;
    move_elems(right->elem, x->elem + mid + 1, right->n);
    if (!x->leaf) copy_children(right, 0, x, mid + 1, right->n + 1);
    x->n = mid;
    const int64_t left_count = subtree_count(x);
    const int64_t right_count = subtree_count(right);

    enum { kStays, kUp, kRight } where;
    if (element_here)
        where = p < mid ? kStays : p == mid ? kUp : kRight;
    else
        where = p <= mid ? kStays : kRight;
    if (where == kRight) set_level(pv, j, right, p - mid - 1);

    if (j == 0) {
        new_root->n = 1;
        new_root->elem[0] = median;
        new_root->child[0] = x;
        new_root->child[1] = right;
        new_root->size[0] = left_count;
        new_root->size[1] = right_count;
        t.root_ = new_root;
        t.depth_++;
        if (where == kUp) {
            truncate(pv, 1);
            set_level(pv, 0, new_root, 0);
            return;
        }
        const int nl = levels(pv);
        truncate(pv, nl + 1);
        for (int q = nl; q > 0; --q) level(pv, q) = level(pv, q - 1);
        set_level(pv, 0, new_root, where == kRight ? 1 : 0);
        return;
    }

    BTreeNode* parent = level(pv, j - 1).node;
    const int c = level(pv, j - 1).index;
    move_elems(parent->elem + c + 1, parent->elem + c, parent->n - c);
    parent->elem[c] = median;
    move_children(parent, c + 2, c + 1, parent->n - c);
    parent->child[c + 1] = right;
    parent->size[c] = left_count;
    parent->size[c + 1] = right_count;
    parent->n++;
    if (where == kUp)
        truncate(pv, j);   // the path now ends at the parent, on element c
    else if (where == kRight)
        level(pv, j - 1).index = c + 1;
}

int BT_Path::delete_element(PathVector& pv) {
    BTree& t = *tree;
    if (state(pv) == kUnpositioned || levels(pv) == 0 || pv[0].mode != kAt) return 0;
    reserve(pv, t.depth_);
    int d = levels(pv) - 1;
    BTreeNode* x = level(pv, d).node;
    const int k = level(pv, d).index;
    // A leaf that keeps its fill and its successor changes no node but
    // itself: the path stays on the same nodes, now at the gap before the
    // successor, which is where a walk down by rank would put it again.
    if (x->leaf && k < x->n - 1 && (d == 0 || x->n - 1 >= t.min_fill(x))) {
        move_elems(x->elem + k, x->elem + k + 1, x->n - k - 1);
        x->n--;
        for (int j = 0; j < d; ++j) level(pv, j).node->size[level(pv, j).index] -= 1;
        t.count_.fetch_sub(1, std::memory_order_relaxed);
        t.restamp();
        finish(pv, kGap);
        return 1;
    }
    const int64_t rank = rank_of(pv);
    if (!x->leaf) {
        // The successor, first of child k + 1's subtree, takes the place;
        // it then leaves its leaf instead.
        level(pv, d).index = k + 1;
        d = descend(pv, d, true);
        x->elem[k] = level(pv, d).node->elem[0];
    }
    BTreeNode* leaf = level(pv, d).node;
    const int i = level(pv, d).index;
    move_elems(leaf->elem + i, leaf->elem + i + 1, leaf->n - i - 1);
    leaf->n--;
    for (int j = 0; j < d; ++j) level(pv, j).node->size[level(pv, j).index] -= 1;
    t.count_.fetch_sub(1, std::memory_order_relaxed);

    for (int j = d; j > 0; --j) {
        if (level(pv, j).node->n >= t.min_fill(level(pv, j).node)) break;
        rebalance(level(pv, j - 1).node, level(pv, j - 1).index);
    }
    BTreeNode* root = t.root_;
    if (root->n == 0) {
        t.root_ = root->leaf ? nullptr : root->child[0];
        t.depth_--;
        BTree::free_node(root);
    }
    t.restamp();
    place_at_rank(pv, rank);
    return 1;
}

// Child ci of parent holds one element too few: borrow one through the
// parent from a sibling that can spare it, else merge with a sibling.
void BT_Path::rebalance(BTreeNode* parent, int ci) {
    BTree& t = *tree;
    BTreeNode* y = parent->child[ci];
    BTreeNode* left = ci > 0 ? parent->child[ci - 1] : nullptr;
    BTreeNode* right = ci < parent->n ? parent->child[ci + 1] : nullptr;

    if (left && left->n > t.min_fill(left)) {
        move_elems(y->elem + 1, y->elem, y->n);
        y->elem[0] = parent->elem[ci - 1];
        parent->elem[ci - 1] = left->elem[left->n - 1];
        int64_t moved = 1;
        if (!y->leaf) {
            move_children(y, 1, 0, y->n + 1);
            copy_children(y, 0, left, left->n, 1);
            moved += y->size[0];
        }
        left->n--;
        y->n++;
        parent->size[ci - 1] -= moved;
        parent->size[ci] += moved;
        return;
    }
    if (right && right->n > t.min_fill(right)) {
        y->elem[y->n] = parent->elem[ci];
        parent->elem[ci] = right->elem[0];
        move_elems(right->elem, right->elem + 1, right->n - 1);
        int64_t moved = 1;
        if (!y->leaf) {
            copy_children(y, y->n + 1, right, 0, 1);
            moved += y->size[y->n + 1];
            move_children(right, 0, 1, right->n);
        }
        right->n--;
        y->n++;
        parent->size[ci + 1] -= moved;
        parent->size[ci] += moved;
        return;
    }
    // Merge child m + 1 into child m, with separator m between them.
    const int m = left ? ci - 1 : ci;
    BTreeNode* a = parent->child[m];
    BTreeNode* b = parent->child[m + 1];
    a->elem[a->n] = parent->elem[m];
    move_elems(a->elem + a->n + 1, b->elem, b->n);
    if (!a->leaf) copy_children(a, a->n + 1, b, 0, b->n + 1);
    a->n += 1 + b->n;
    parent->size[m] += 1 + parent->size[m + 1];
    move_elems(parent->elem + m, parent->elem + m + 1, parent->n - m - 1);
    move_children(parent, m + 1, m + 2, parent->n - m - 1);
    parent->n--;
    BTree::free_node(b);
}
