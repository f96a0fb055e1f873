// An ordered set of byte strings built for seen sets: a million keys load,
// look up and write out quickly and take little more memory than their bytes.
//
// Keys are compared as byte strings (unsigned), the order the state file is
// written in. Most keys live packed back to back in one sorted buffer
// (binary search, sequential iteration); keys that sort before the last one
// wait in a small ordered buffer that is merged in once it holds about a
// thirty-second of the set, so inserts stay cheap on average while iteration
// stays nearly sequential.
//
// Iteration yields std::string_view values, in ascending order, that stay
// valid until the set is next changed. Inserting invalidates iterators.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class KeySet {
    using Pending = std::set<std::string, std::less<>>;

public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;

        const_iterator() = default;

        std::string_view operator*() const { return packed_ < packed_stop_ ? set_->packed_key(packed_) : *pending_; }
        const_iterator& operator++() {
            if (packed_ < packed_stop_) {
                ++packed_;
            } else {
                ++pending_;
                packed_stop_ = set_->packed_stop(packed_, pending_);
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const { return packed_ == o.packed_ && pending_ == o.pending_; }

    private:
        friend class KeySet;
        const_iterator(const KeySet* set, size_t packed, Pending::const_iterator pending)
            : set_(set), packed_(packed), pending_(pending), packed_stop_(set->packed_stop(packed, pending)) {}

        const KeySet* set_ = nullptr;
        size_t packed_ = 0;             // next packed key
        Pending::const_iterator pending_;  // next pending key
        // Packed keys before this index come before *pending_: one short
        // search per pending key instead of a comparison per step.
        size_t packed_stop_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = size_t;

    KeySet() = default;
    KeySet(std::initializer_list<std::string_view> keys) {
        for (std::string_view k : keys) insert(k);
    }

    // Adds key unless present. Returns the key's position and whether it was
    // added. Fastest when keys arrive in ascending order.
    std::pair<const_iterator, bool> insert(std::string_view key);

    bool contains(std::string_view key) const;
    size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

    size_t size() const { return ends_.size() + pending_.size(); }
    bool empty() const { return size() == 0; }
    // Sum of the key lengths.
    size_t key_bytes() const { return bytes_.size() + pending_bytes_; }
    void clear();
    // Gives back the room kept for growth: for a set read whole, which
    // mostly stays as it is (tens of thousands of them in a large state).
    void shrink_to_fit();

    const_iterator begin() const { return const_iterator(this, 0, pending_.begin()); }
    const_iterator end() const { return const_iterator(this, ends_.size(), pending_.end()); }

    bool operator==(const KeySet& other) const;

private:
    std::string_view packed_key(size_t i) const {
        size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_.data() + start, ends_[i] - start);
    }
    // Index of the first packed key not less than key: a binary search of
    // [lo, end), or a galloping one from `from` for keys known to be near.
    // REQUIRES: the packed keys before lo (from) are less than key.
    // First packed index in [lo, hi) whose key is not less than key (hi when none).
    size_t packed_lower_bound(std::string_view key, size_t lo, size_t hi) const;
    size_t packed_lower_bound(std::string_view key) const { return packed_lower_bound(key, 0, ends_.size()); }
    size_t packed_lower_bound_near(std::string_view key, size_t from) const;
    // Index of the first packed key after *pending (the end when pending is
    // the end). REQUIRES: the packed keys before from come before *pending.
    size_t packed_stop(size_t from, Pending::const_iterator pending) const {
        return pending == pending_.end() ? ends_.size() : packed_lower_bound_near(*pending, from);
    }
    void merge_pending();

    std::string bytes_;        // packed keys, ascending
    std::vector<size_t> ends_;  // end offset in bytes_ of each packed key
    Pending pending_;          // keys not yet merged, disjoint from the packed ones
    size_t pending_bytes_ = 0;
};

}  // namespace tarnwick
