// Doubly linked list of borrowed object pointers, walked with a cursor.
#pragma once

// One link: the neighbours and the object it holds (may be null).
template <class T>
struct UiLink {
    UiLink* next = nullptr;       // null at the tail
    UiLink* previous = nullptr;   // null at the head
    T* elem = nullptr;
};

// Owns its links only; the objects belong to whoever inserted them. No
// lock: the owner's lock guards the list, and walkers sharing the list need
// cursors of their own. A null cursor stands before the first element, a
// cursor on the tail after the last. Every operation taking a cursor also
// exists without it and then uses the built-in cursor from get_cur().
//
// A caller's cursor on a link removed by delete_first, delete_last or
// destroy is left dangling and must not be used again; the built-in cursor
// is kept safe: when its link goes it moves to the previous link (null at
// the head), as delete_next does.
template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    // Copies would share links and free them twice.
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;

    virtual cursor_t& get_cur() { return cur; }
    virtual ~UiList() { destroy(); }

    // Advances the cursor and returns the object of its new link; null (the
    // cursor unchanged) when the cursor is on the tail.
    T* next(cursor_t& c) const {
        if (c == tail) return nullptr;
        c = c != nullptr ? c->next : head;
        return c->elem;
    }
    T* next() { return next(get_cur()); }

    // The insertions leave the cursor on the new link.
    void insert_first(T* obj, cursor_t& c) {
        auto* l = new UiLink<T>{head, nullptr, obj};
        if (head != nullptr)
            head->previous = l;
        else
            tail = l;
        head = l;
        ++count;
        c = l;
    }
    void insert_first(T* obj) { insert_first(obj, get_cur()); }

    void insert_last(T* obj, cursor_t& c) {
        auto* l = new UiLink<T>{nullptr, tail, obj};
        if (tail != nullptr)
            tail->next = l;
        else
            head = l;
        tail = l;
        ++count;
        c = l;
    }
    void insert_last(T* obj) { insert_last(obj, get_cur()); }

    // Inserts before the cursor's link; a null cursor appends.
    void insert_before(T* obj, cursor_t& c) {
        if (c == nullptr) return insert_last(obj, c);
        if (c == head) return insert_first(obj, c);
        auto* l = new UiLink<T>{c, c->previous, obj};
        c->previous->next = l;
        c->previous = l;
        ++count;
        c = l;
    }
    void insert_before(T* obj) { insert_before(obj, get_cur()); }

    // Unlink the end link and return its object; null on an empty list.
    T* delete_first() {
        UiLink<T>* l = head;
        if (l == nullptr) return nullptr;
        head = l->next;
        if (head != nullptr)
            head->previous = nullptr;
        else
            tail = nullptr;
        return drop(l, nullptr);
    }
    T* delete_last() {
        UiLink<T>* l = tail;
        if (l == nullptr) return nullptr;
        tail = l->previous;
        if (tail != nullptr)
            tail->next = nullptr;
        else
            head = nullptr;
        return drop(l, tail);
    }

    // Removes the link AT the cursor and steps the cursor back, so that the
    // next `next` returns the element that followed. A null cursor does
    // nothing.
    void delete_next(cursor_t& c) {
        if (c == nullptr) return;
        if (c == head) {
            delete_first();
            c = nullptr;
        } else if (c == tail) {
            delete_last();
            c = tail;
        } else {
            UiLink<T>* l = c;
            l->previous->next = l->next;
            l->next->previous = l->previous;
            c = l->previous;
            drop(l, l->previous);
        }
    }
    void delete_next() { delete_next(get_cur()); }

    // Removes the first link holding exactly `obj` and returns obj; null
    // when no link holds it (the cursor is then on the tail). Links holding
    // null are walked past like any other.
    T* delete_elem(T* obj, cursor_t& c) {
        c = nullptr;
        while (c != tail) {
            c = c != nullptr ? c->next : head;
            if (c->elem == obj) {
                delete_next(c);
                return obj;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* obj) { return delete_elem(obj, get_cur()); }

    // Frees every link (objects untouched) and resets the cursor.
    void destroy(cursor_t& c) {
        while (head != nullptr) delete_first();
        count = 0;
        c = nullptr;
    }
    void destroy() { destroy(get_cur()); }

    // Drops this list's links and takes over other's, which is left empty.
    // Transferring a list into itself changes nothing.
    void transfer(UiList& other) {
        if (&other == this) return;
        destroy();
        head = other.head;
        tail = other.tail;
        count = other.count;
        get_cur() = other.get_cur();
        other.head = nullptr;
        other.tail = nullptr;
        other.count = 0;
        other.get_cur() = nullptr;
    }

    cursor_t first_link() const { return head; }
    cursor_t last_link() const { return tail; }

private:
    // Frees an unlinked link; the built-in cursor on it moves to `back`.
    T* drop(UiLink<T>* l, UiLink<T>* back) {
        T* obj = l->elem;
        if (cur == l) cur = back;
        delete l;
        --count;
        return obj;
    }

    UiLink<T>* head = nullptr;
    UiLink<T>* tail = nullptr;

public:
    int count = 0;   // read directly by the list's users; never write it

private:
    cursor_t cur = nullptr;
};
