// Hashtable: the runtime's chained hash map, growing through a fixed table of primes.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/String.h"

// The string hash: h = h * 5 + c over the bytes of the text, modulo 2^32.
// Also the hash of keys that hash by a name (an adapter by its name).
inline unsigned int hashtext(const char* s) {
    uint32_t h = 0;
    if (s)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
            h = h * 5u + *p;
    return h;
}

// Hash of a key type; other key types specialise it where they are declared.
template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    unsigned int operator()(const string& k) const { return hashtext(k.c_str()); }
};

template <>
struct hashfunction<int> {
    unsigned int operator()(int k) const { return static_cast<unsigned int>(k); }
};

// One entry: the table owns the node and the key copy in it.
template <class K, class V>
struct HashNode {
    K key;
    V value;
    unsigned int hash;   // computed once at insertion; relinking reuses it
};

template <class K, class V>
using HashBucket = std::list<HashNode<K, V>*>;

// Owns its nodes and their keys; values are held by value, so pointer values
// are never deleted by the table. No lock: the owner protects it.
template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    using Node = HashNode<K, V>;
    using Bucket = HashBucket<K, V>;

    static constexpr int kPrimeCount = 27;
    static constexpr unsigned int primes[kPrimeCount] = {
        17u,        47u,        113u,       383u,       743u,       1583u,      3191u,
        6113u,      12281u,     24499u,     49019u,     98507u,     190063u,    394981u,
        787333u,    1574393u,   3148697u,   6291431u,   12382907u,  26165849u,  50131667u,
        101131577u, 203007929u, 406572913u, 811482053u, 1624299623u, 3246913403u};
    // Bucket counts above this are refused (std::bad_alloc).
    static constexpr unsigned int kMaxBuckets = 1073741823u;

    // Walks the entries by bucket index, and within a bucket in list order.
    // An insert that grows the table invalidates every iterator; an erase
    // invalidates only the iterators on the erased entry.
    class iterator {
    public:
        Node& operator*() const { return **pos_; }
        Node* operator->() const { return *pos_; }
        const K& key() const { return (*pos_)->key; }
        V& value() const { return (*pos_)->value; }
        iterator& operator++() {
            if (bucket_ >= table_->bucket_count()) return *this;   // already at the end
            ++pos_;
            if (pos_ == table_->buckets_[bucket_]->end()) *this = table_->first_from(bucket_ + 1);
            return *this;
        }
        bool operator==(const iterator& o) const { return bucket_ == o.bucket_ && pos_ == o.pos_; }
        bool operator!=(const iterator& o) const { return !(*this == o); }
        unsigned int bucket() const { return bucket_; }

    private:
        friend class Hashtable;
        iterator(typename Bucket::iterator pos, unsigned int bucket, Hashtable* table)
            : pos_(pos), bucket_(bucket), table_(table) {}
        typename Bucket::iterator pos_;
        unsigned int bucket_;
        Hashtable* table_;
    };

    // size: the smallest prime not below it gives the bucket count. Throws
    // std::bad_alloc when that count would pass kMaxBuckets, and
    // std::invalid_argument for a load factor that is not a positive number
    // (the table would grow at every insert).
    explicit Hashtable(int size = 19, float load_factor = 0.75f) : load_(load_factor) {
        if (!(load_factor > 0.0f) || !std::isfinite(load_factor))
            throw std::invalid_argument("Hashtable: the load factor must be a positive number");
        unsigned int n = prime_not_below(size < 0 ? 0 : static_cast<uint64_t>(size));
        buckets_.assign(n, nullptr);
        buckets_.back() = new Bucket;
        end_ = buckets_.back()->end();
        threshold_ = threshold_for(n);
    }

    ~Hashtable() {
        for (Bucket* b : buckets_) {
            if (!b) continue;
            for (Node* node : *b) delete node;
            delete b;
        }
        count_ = 0;
    }

    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    // Adds key -> value, or replaces the value of an existing key (which
    // keeps its place). Grows first when count + 1 reaches the threshold,
    // also for a key that is already there.
    void insert(const K& key, const V& value) { put(key, value); }
    // The same for a value that moves in (a value type that cannot be copied).
    void insert(const K& key, V&& value) { put(key, std::move(value)); }

    // Grows to the next prime when n has reached the threshold. On
    // std::bad_alloc the table is left as it was.
    void resize(unsigned int n) {
        if (n < threshold_) return;
        grow();
    }

    V* find(const K& key) {
        Node* node = lookup(key);
        return node ? &node->value : nullptr;
    }
    const V* find(const K& key) const {
        const Node* node = const_cast<Hashtable*>(this)->lookup(key);
        return node ? &node->value : nullptr;
    }

    // Removes the entry of key, when present. The table never shrinks.
    void erase(const K& key) {
        unsigned int h = hash_(key);
        Bucket* b = buckets_[h % bucket_count()];
        if (!b) return;
        for (auto it = b->begin(); it != b->end(); ++it) {
            if (eq_((*it)->key, key)) {
                delete *it;
                b->erase(it);
                --count_;
                return;
            }
        }
    }

    iterator begin() { return count_ == 0 ? end() : first_from(0); }
    iterator end() { return iterator(end_, bucket_count(), this); }

    unsigned int size() const { return count_; }
    unsigned int bucket_count() const { return static_cast<unsigned int>(buckets_.size()); }
    unsigned int threshold() const { return threshold_; }
    float load_factor() const { return load_; }

private:
    template <class U>
    void put(const K& key, U&& value) {
        resize(count_ == UINT_MAX ? UINT_MAX : count_ + 1);
        unsigned int h = hash_(key);
        Bucket*& b = buckets_[h % bucket_count()];
        if (!b) b = new Bucket;
        for (Node* node : *b) {
            if (eq_(node->key, key)) {
                node->value = std::forward<U>(value);
                return;
            }
        }
        if (count_ == UINT_MAX) throw std::length_error("Hashtable: too many entries");
        Node* node = new Node{key, std::forward<U>(value), h};
        try {
            b->push_back(node);
        } catch (...) {
            delete node;
            throw;
        }
        ++count_;
    }

    static unsigned int prime_not_below(uint64_t n) {
        for (unsigned int p : primes)
            if (p >= n) {
                if (p > kMaxBuckets) break;
                return p;
            }
        throw std::bad_alloc();
    }

    unsigned int threshold_for(unsigned int buckets) const {
        double t = static_cast<double>(buckets) * static_cast<double>(load_);
        return t >= static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(t);
    }

    Node* lookup(const K& key) {
        Bucket* b = buckets_[hash_(key) % bucket_count()];
        if (!b) return nullptr;
        for (Node* node : *b)
            if (eq_(node->key, key)) return node;
        return nullptr;
    }

    // The first entry in a bucket at or after `from`, else the end.
    iterator first_from(unsigned int from) {
        for (unsigned int i = from; i < bucket_count(); ++i)
            if (buckets_[i] && !buckets_[i]->empty()) return iterator(buckets_[i]->begin(), i, this);
        return end();
    }

    // Relinks every node into a vector of the next prime size, in bucket and
    // list order, without hashing again. All allocation happens before the
    // first node moves, so a failure leaves the table untouched.
    void grow() {
        const unsigned int n = prime_not_below(static_cast<uint64_t>(bucket_count()) + 1);
        std::vector<Bucket*> fresh(n, nullptr);
        try {
            for (Bucket* b : buckets_) {
                if (!b) continue;
                for (Node* node : *b)
                    if (!fresh[node->hash % n]) fresh[node->hash % n] = new Bucket;
            }
            if (!fresh.back()) fresh.back() = new Bucket;
        } catch (...) {
            for (Bucket* b : fresh) delete b;
            throw;
        }
        for (Bucket* b : buckets_) {
            if (!b) continue;
            while (!b->empty()) {
                Bucket* to = fresh[b->front()->hash % n];
                to->splice(to->end(), *b, b->begin());
            }
        }
        for (Bucket* b : buckets_) delete b;
        buckets_.swap(fresh);
        threshold_ = threshold_for(n);
        end_ = buckets_.back()->end();
    }

    std::vector<Bucket*> buckets_;
    unsigned int count_ = 0;
    float load_;
    unsigned int threshold_ = 0;
    H hash_;
    E eq_;
    typename Bucket::iterator end_;   // the last bucket's list head: the end of iteration
};
