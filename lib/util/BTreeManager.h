// BTreeManager: the negotiator's ordered index, a B-tree with its own read/write lock and a built-in path.
#pragma once

#include <csignal>
#include <memory>
#include <new>
#include <vector>

#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/SimpleVector.h"
#include "util/String.h"

// What an index does with its element type (BTreeTraits<T, K>):
//   counted   whether the index and its lookups take references;
//   get_ref, rel_ref  how, for counted types;
//   on_miss   what do_get does for an absent key: a new element to insert
//             and return, null for none; it may end the process instead;
//   print     the line a scan without callback writes for an element.
// Reference-counted model objects: the index holds one reference per
// element (get_ref / rel_ref with a null label), do_get of an absent key
// gives null and a scan without callback prints nothing.
template <class T, class K>
struct BTreeCountedTraits {
    static constexpr bool counted = true;
    static void get_ref(T* e) { e->get_ref(nullptr); }
    static void rel_ref(T* e) { e->rel_ref(nullptr); }
    static T* on_miss(K*) { return nullptr; }
    static void print(T*) {}
};

// The default; element types that differ specialise it where they are
// declared, building on one of the two bases and the helpers below.
template <class T, class K>
struct BTreeTraits : BTreeCountedTraits<T, K> {};

// Plain records: nothing is counted and the index never frees them.
template <class T, class K>
struct BTreePlainTraits {
    static constexpr bool counted = false;
    static void get_ref(T*) {}
    static void rel_ref(T*) {}
    static T* on_miss(K*) { return nullptr; }
    static void print(T*) {}
};

// Where the index's fatal reports say they come from.
inline void btree_fatal_origin() {
    _qxexcept_File = "lib/util/BTreeManager";
    _qxexcept_Line = 287;
    _qxexcept_Exit = 1;
}

// The class index's get-or-create: a record built from the class name. A
// record that cannot be built ends the process.
template <class R>
R* btree_new_class_record(const char* name) {
    R* rec = nullptr;
    try {
        rec = new (std::nothrow) R(name);
    } catch (const std::bad_alloc&) {
        rec = nullptr;
    }
    if (!rec) {
        btree_fatal_origin();
        qxexcept("No storage for creation of ClassRec %s", name);
    }
    return rec;
}

// The job index has no get: asking it for an absent job means the caller's
// bookkeeping is broken, and the process ends at once.
[[noreturn]] inline void btree_invalid_job_get(const char* job_id) {
    string text = string::format("Invalid use of get function for cmJob %s", job_id ? job_id : "");
    dprintfx(D_ALWAYS, 0, "%s.\n", text.c_str());
    raise(SIGBUS);
    btree_fatal_origin();
    qxexcept("%s", text.c_str());
}

inline void btree_print_class(const char* name) { dprintfx(D_ALWAYS, 0, "\t\tClass %s\n", name); }

inline void btree_print_step(const char* step_id) {
    dprintfx(D_ALWAYS, 0, "\t\t\tFound step %s\n", step_id);
}

// Prints one machine under the machine's own lock, taken for read (pr / v);
// the priority and load average are read while it is held.
inline constexpr LockTraceForm kPrintMachineLock{
    .request_read = " LOCK: Requested shared lock for cmMachine for machine {id} in print_contents\n",
    .grant_read = " LOCK: Acquired shared lock for cmMachine for machine {id} in print_contents\n",
    .release = " LOCK: Released shared lock for cmMachine for machine {id} in print_contents\n\n",
    .release_after = true,
};
template <class Lock, class P, class L>
void btree_print_machine(Lock& lock, const char* name, const P& priority, const L& loadavg) {
    ReadGuard g(lock, "print_contents", kPrintMachineLock, name);
    dprintfx(D_ALWAYS, 0, "\t\tmachine %s   priority=%f   loadavg=%f\n", name,
             static_cast<double>(priority), static_cast<double>(loadavg));
}

// A path on a tree of T searched by K: the walk state and its own path
// vector, which only the holder of the tree's write lock may use. The path
// lock is the owner's to use; the index's operations never take it.
template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree* tree)
        : BT_Path(tree), path_vector(0, 5), lock(std::make_unique<Semaphore>(1, 0, 0)) {
        bind(&path_vector);
    }

    using BT_Path::locate_first;
    using BT_Path::locate_last;
    using BT_Path::locate_next;
    using BT_Path::locate_previous;
    // The same walks on the built-in vector.
    T* locate_first() { return static_cast<T*>(BT_Path::locate_first(path_vector)); }
    T* locate_last() { return static_cast<T*>(BT_Path::locate_last(path_vector)); }
    T* locate_next() { return static_cast<T*>(BT_Path::locate_next(path_vector)); }
    T* locate_previous() { return static_cast<T*>(BT_Path::locate_previous(path_vector)); }
    // Forgets where the built-in vector stood (after the tree was emptied).
    void reset() { position = -1; }

    SimpleVector<BT_Path::PList> path_vector;
    std::unique_ptr<Semaphore> lock;
};

// An ordered index of T, searched by K through the comparison function
// given at construction (compare(element, key)). It refuses a second element
// that compares equal, and for counted element types holds one reference on
// each element it indexes; lookups take one more for the caller.
//
// `lock` guards the tree and the built-in path. Every operation that moves
// the built-in path needs it for write; readers that bring a path vector of
// their own (or let find_r make one) need it for read and may run together.
// The elements' own locks are not the index's business.
template <class T, class K>
class BTreeManager {
public:
    using Traits = BTreeTraits<T, K>;
    using PathVector = SimpleVector<BT_Path::PList>;
    using Callback = void (*)(T*, void*, void*);

    explicit BTreeManager(BTree::Compare compare)
        : lock(1, 0, 0), path(&tree), tree(64, -1, 0, 0, 0, 0, 32, 32, compare) {}
    // Frees the tree and, for counted types, gives back the reference held on
    // each element (which may free it). Nothing else may use the index then.
    ~BTreeManager() { do_release_all(); }

    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    // ---- Locked forms: each takes the index lock itself. ----
    // 1 inserted, 0 when an equal element is already there.
    int enqueue(T* obj, K* key) {
        WriteHold hold(lock);
        return do_enqueue(obj, key);
    }
    // 1 removed, 0 when absent.
    int dequeue(K* key) {
        WriteHold hold(lock);
        return do_dequeue(key);
    }
    // The same for an index whose removals are mostly of its first element.
    int dequeue_front(K* key) {
        WriteHold hold(lock);
        return do_dequeue_front(key);
    }
    // The element with a reference for the caller to release, or null.
    T* find(K* key) {
        WriteHold hold(lock);
        return do_find(key);
    }
    T* find(PathVector& pv, K* key) {
        ReadHold hold(lock);
        return do_find(pv, key);
    }
    T* find_r(K* key) {
        ReadHold hold(lock);
        return do_find(scratch(), key);
    }
    void scan(Callback callback, void* a, void* b) {
        WriteHold hold(lock);
        do_scan(callback, a, b);
    }
    void scan(PathVector& pv, Callback callback, void* a, void* b) {
        ReadHold hold(lock);
        do_scan(pv, callback, a, b);
    }

    // ---- Unlocked forms. ----
    // Caller holds the index lock for write.
    int do_enqueue(T* obj, K* key) { return do_enqueue(path.path_vector, obj, key); }
    int do_enqueue(PathVector& pv, T* obj, K* key) {
        void* k = key ? static_cast<void*>(key) : static_cast<void*>(obj);
        if (path.locate_value(pv, k, nullptr)) return 0;
        if (!path.insert_element(pv, obj)) QX_EXCEPT("BTree index cannot take another element");
        if constexpr (Traits::counted) Traits::get_ref(obj);
        return 1;
    }

    // Caller holds the index lock for write. As do_enqueue and do_dequeue,
    // through the thread's scratch path: for changes that keep no position,
    // so that an index emptied and filled again does not grow its own path
    // back each time.
    int do_enqueue_scratch(T* obj, K* key) { return do_enqueue(scratch(), obj, key); }
    int do_dequeue_scratch(K* key) { return do_dequeue(scratch(), key); }

    // Caller holds the index lock for write. The index's reference on the
    // removed element is released (which may free it).
    int do_dequeue(K* key) { return do_dequeue(path.path_vector, key); }
    int do_dequeue(PathVector& pv, K* key) {
        T* found = static_cast<T*>(path.locate_value(pv, key, nullptr));
        if (!found) return 0;
        remove_located(pv, found);
        return 1;
    }
    // Like do_dequeue, but the first element is looked at before the key is
    // searched: the walk down the left edge reads no element, where a search
    // compares the key with elements all over the index.
    int do_dequeue_front(K* key) {
        PathVector& pv = path.path_vector;
        void* first = path.locate_first(pv);
        if (first == nullptr || first != static_cast<void*>(key)) return do_dequeue(pv, key);
        remove_located(pv, static_cast<T*>(first));
        return 1;
    }

    // Caller holds the index lock: for write with the built-in path, for
    // read at least with a path vector of its own. A counted hit carries a
    // reference for the caller.
    T* do_find(K* key) { return do_find(path.path_vector, key); }
    T* do_find(PathVector& pv, K* key) {
        T* found = static_cast<T*>(path.locate_value(pv, key, nullptr));
        if constexpr (Traits::counted)
            if (found) Traits::get_ref(found);
        return found;
    }

    // Like do_find, but a miss is the element type's business (Traits::
    // on_miss): an element it makes is inserted at the located place, so
    // the caller needs the index lock for write.
    T* do_get(K* key) { return do_get(path.path_vector, key); }
    T* do_get(PathVector& pv, K* key) {
        T* found = static_cast<T*>(path.locate_value(pv, key, nullptr));
        if (!found) {
            found = Traits::on_miss(key);
            if (!found) return nullptr;
            if (!path.insert_element(pv, found)) QX_EXCEPT("BTree index cannot take another element");
            if constexpr (Traits::counted) Traits::get_ref(found);
        }
        if constexpr (Traits::counted) Traits::get_ref(found);
        return found;
    }

    // Calls f(element) on each element in order; no path moves and nothing
    // is allocated. The caller keeps the index from changing meanwhile (the
    // index lock, or the lock of the index's owner that guards it).
    template <class F>
    void do_each(F f) const {
        tree.visit([](void* e, void* fp) { (*static_cast<F*>(fp))(static_cast<T*>(e)); }, &f);
    }
    // Visits the elements in order, calling callback(element, a, b), or
    // printing each element (Traits::print) when callback is null. The
    // callback must not change the index. Locks as for do_find.
    void do_scan(Callback callback, void* a, void* b) { do_scan(path.path_vector, callback, a, b); }
    void do_scan(PathVector& pv, Callback callback, void* a, void* b) {
        for (void* e = path.locate_first(pv); e; e = path.locate_next(pv)) {
            if (callback)
                callback(static_cast<T*>(e), a, b);
            else
                Traits::print(static_cast<T*>(e));
        }
    }

    // Caller holds the index lock for write. Empties the index in one go
    // and resets the built-in path; no reference is released.
    void do_clear() {
        tree.destroy();
        path.reset();
    }

    // Caller holds the index lock for write. Puts the elements in a new
    // order after many of their keys changed, in one build instead of a
    // removal and an insertion each: `ordered` holds the elements that stay,
    // in the index's order of their keys as they are now, and `left` those
    // that leave, whose references the index gives back. Between them they
    // hold each element of the index once.
    void do_reorder(const std::vector<T*>& ordered, const std::vector<T*>& left) {
        if (ordered.size() + left.size() != static_cast<size_t>(count()))
            QX_EXCEPT("BTree index reordered with %zu of its %d elements", ordered.size() + left.size(), count());
        const std::vector<void*> elements(ordered.begin(), ordered.end());
        tree.assign_sorted(elements.data(), static_cast<int>(elements.size()));
        path.reset();
        if constexpr (Traits::counted)
            for (T* e : left) Traits::rel_ref(e);
    }

    // Caller holds the index lock for write (or nothing else can reach the
    // index). Empties it and, for counted types, then gives back the
    // reference held on each element, which may free it.
    void do_release_all() {
        std::vector<T*> held;
        if constexpr (Traits::counted)
            for (T* e = path.locate_first(); e; e = path.locate_next()) held.push_back(e);
        do_clear();
        for (T* e : held) Traits::rel_ref(e);
    }

    // Elements held; may be read without the lock (traces).
    int count() const { return tree.count(); }

    Semaphore lock;
    BTreePath<T, K> path;
    BTree tree;

private:
    // One path per thread for the operations that keep no position: each
    // is done with it before it calls anything that may use it again.
    static PathVector& scratch() {
        thread_local PathVector pv(0, 5);
        return pv;
    }

    // Deletes the element the path stands at and gives back the index's
    // reference on it (which may free it).
    void remove_located(PathVector& pv, T* found) {
        path.delete_element(pv);
        // An emptied index keeps no storage: made while elements came and
        // went, it would pin pages their memory shared once they are gone.
        if (&pv == &path.path_vector && tree.count() == 0) {
            path.path_vector.clear();
            path.reset();
        }
        if constexpr (Traits::counted) Traits::rel_ref(found);
    }

    // The tree's own operations write no lock lines.
    struct WriteHold : WriteGuard {
        explicit WriteHold(Semaphore& s) : WriteGuard(s, "BTreeManager", lock_trace::kSilent) {}
    };
    struct ReadHold : ReadGuard {
        explicit ReadHold(Semaphore& s) : ReadGuard(s, "BTreeManager", lock_trace::kSilent) {}
    };
};
