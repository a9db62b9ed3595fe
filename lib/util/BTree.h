// BTree and BT_Path: the runtime's balanced B-tree of untyped elements, walked through path vectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "util/SimpleVector.h"
#include "util/String.h"

struct BTreeNode;
class BT_Path;

// A B-tree of void* elements in ascending order of a comparison function
// compare(element, key): negative when the element comes before the key, 0
// when it matches, positive after. The tree never owns its elements.
//
// Every node holds between a minimum fill and a maximum number of elements
// (the root from 1), all leaves lie at one depth, and every inner node keeps
// the element count of each child's subtree, so a path can be put back at a
// given rank after a deletion has reshaped the tree.
//
// No lock: the owner serialises writers and lets readers walk with their own
// path vectors. count() may be read without the owner's lock (traces).
class BTree {
public:
    using Compare = int (*)(void*, void*);

    // The runtime's construction values, in order:
    //   node_size  the most elements a node holds (clamped to 3 .. 1024);
    //   depth      -1: the tree starts empty (no other start is supported);
    //   4 reserved values, passed as 0;
    //   leaf_min, inner_min  the least elements a leaf / inner node other
    //              than the root holds (clamped to 1 .. node_size / 2).
    // The indexes use (64, -1, 0, 0, 0, 0, 32, 32), bare machine trees
    // (32, -1, 0, 0, 0, 0, 16, 16).
    BTree(int node_size, int depth, int, int, int, int, int leaf_min, int inner_min, Compare compare);
    explicit BTree(Compare compare) : BTree(64, -1, 0, 0, 0, 0, 32, 32, compare) {}
    ~BTree();

    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // Empties the tree, freeing its nodes; the elements are untouched. Every
    // path on the tree is left behind: walk operations on them fail loudly
    // until they are positioned again.
    void destroy();
    // Makes the tree hold exactly the n elements given, which must be in its
    // order, in time linear in n: for a change that moves many elements at
    // once. Every path on the tree is left behind, as by destroy(). An
    // allocation that fails leaves the tree as it was.
    void assign_sorted(void* const* elements, int n);

    int count() const { return count_.load(std::memory_order_relaxed); }
    // Differs after every change of the tree (never repeats); read under the owner's lock.
    uint64_t stamp() const { return stamp_; }
    // Appends the elements in order, as a path would walk them; without a path's cost per step.
    void elements(std::vector<void*>& out) const;
    // Calls fn(element, arg) on each element in order, with no storage made.
    void visit(void (*fn)(void* element, void* arg), void* arg) const;
    // Levels from the root to the leaves; 0 for an empty tree.
    int depth() const { return depth_; }
    Compare compare() const { return compare_; }
    int node_size() const { return max_; }

    // Checks every structural rule and, with `order` (or the tree's own
    // function when null, which must then accept an element as key), that
    // each element comes before the next. 1 when sound; otherwise 0 and, when
    // `why` is given, what is wrong.
    int check(Compare order = nullptr, string* why = nullptr) const;

private:
    friend class BT_Path;

    BTreeNode* new_node(bool leaf) const;
    // The first root of an empty tree, made in the tree itself: most trees
    // (a machine's steps) empty and fill again and again, and each fill
    // was an allocation.
    BTreeNode* young_root();
    static void free_node(BTreeNode* node);
    static void free_subtree(BTreeNode* node);
    int min_fill(const BTreeNode* node) const;
    void restamp();

    int max_;
    int min_leaf_;
    int min_inner_;
    Compare compare_;
    BTreeNode* root_ = nullptr;
    int depth_ = 0;
    std::atomic<int> count_{0};
    uint64_t stamp_;   // drawn afresh at every change; paths carry the stamp they were taken at
    // Room for the young root: a node header and its few element slots.
    static constexpr size_t kYoungBytes = 88;
    alignas(void*) unsigned char young_[kYoungBytes];
};

// A cursor on one BTree. All position state lives in the path vector the
// caller passes, so several readers can walk one tree at once, each with a
// vector of its own; only changes to the tree need the owner's write lock.
//
// A path stands either at an element or at a gap just before one (or after
// the last element). locate_value leaves it at the element found or at the
// gap where the key would go; walking off either end leaves it at the gap
// there, so the opposite step comes back to the end element.
class BT_Path {
public:
    // One entry of a path vector: entry 0 is a header (what the path stands
    // at, and the stamp of the tree it was taken on); entries 1.. are the
    // levels from the root down, each a node and an element or child index.
    struct PList {
        BTreeNode* node;
        int32_t index;
        int32_t mode;
        uint64_t stamp;
    };
    using PathVector = SimpleVector<PList>;

    explicit BT_Path(BTree* tree) : tree(tree) {}
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;

    // The element matching key under cmp (the tree's own function when
    // null; another function must order the elements alike), or null. The
    // path then stands at that element, or at the gap where such an element
    // would be inserted.
    void* locate_value(PathVector& pv, void* key, BTree::Compare cmp);
    // Inserts element at the place the path stands (before the element it
    // stands at, if any) and leaves the path at it. 1 done; 0 when the path
    // is not positioned on a non-empty tree or the tree is full.
    int insert_element(PathVector& pv, void* element);
    // Removes the element the path stands at and leaves the path at the gap
    // it left, so locate_next gives its successor and locate_previous its
    // predecessor. 1 done; 0 when the path does not stand at an element.
    int delete_element(PathVector& pv);
    void* locate_first(PathVector& pv);
    void* locate_last(PathVector& pv);
    // Step from where the path stands; null past the end (or on a path never
    // positioned). A path left behind by a change of the tree through another
    // path is an internal error and ends the process.
    void* locate_next(PathVector& pv);
    void* locate_previous(PathVector& pv);
    // The element the path stands at, or null.
    void* current(PathVector& pv) const;

    // Marks `pv` as this path's own vector: while `position` is -1 the walk
    // operations treat that vector as not positioned (the owner resets it so
    // after emptying the tree); otherwise it holds the vector's level count.
    void bind(PathVector* own) { own_ = own; }

    int position = -1;
    BTree* tree;

private:
    enum Mode : int32_t { kNone = 0, kAt = 1, kGap = 2 };
    enum State { kUnpositioned, kValid };

    State state(const PathVector& pv) const;
    static int levels(const PathVector& pv) { return pv.size() - 1; }
    static PList& level(PathVector& pv, int j) { return pv[j + 1]; }
    // Sets the level count (the header included) and the header's mode.
    // Sets the number of levels the vector holds (the header aside).
    static void truncate(PathVector& pv, int nlevels);
    // Makes room for nlevels levels without changing what the vector holds.
    static void reserve(PathVector& pv, int nlevels);
    static void set_level(PathVector& pv, int j, BTreeNode* node, int index);
    void finish(PathVector& pv, Mode mode);
    // From level j, an inner node whose index names a child, down to a leaf
    // by the leftmost or rightmost children; returns the leaf's level.
    static int descend(PathVector& pv, int j, bool leftmost);
    void place_at_rank(PathVector& pv, int64_t rank);
    static int64_t rank_of(PathVector& pv);
    void split_level(PathVector& pv, int j, BTreeNode* right, BTreeNode* new_root);
    void rebalance(BTreeNode* parent, int ci);

    PathVector* own_ = nullptr;
};
