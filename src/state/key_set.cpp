#include "state/key_set.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

namespace {

// Pending keys are merged once there are this many, or a thirty-second of
// the packed ones if that is more: a merge moves every packed byte, so it
// must be rare, but a large buffer costs a tree node per key.
constexpr size_t kMinPendingMerge = 64;
constexpr size_t kPendingShare = 32;

}  // namespace

size_t KeySet::packed_lower_bound(std::string_view key, size_t lo, size_t hi) const {
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (packed_key(mid) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

size_t KeySet::packed_lower_bound_near(std::string_view key, size_t from) const {
    // Galloping: iteration asks for the next pending key's place, which is
    // usually a few keys ahead, so a few nearby probes find it where a
    // search of the whole buffer would miss the cache at every step.
    size_t step = 1;
    while (from + step <= ends_.size() && packed_key(from + step - 1) < key) {
        from += step;
        step *= 2;
    }
    return packed_lower_bound(key, from, std::min(from + step - 1, ends_.size()));
}

void KeySet::shrink_to_fit() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
}

bool KeySet::contains(std::string_view key) const {
    size_t i = packed_lower_bound(key);
    if (i < ends_.size() && packed_key(i) == key) return true;
    return !pending_.empty() && pending_.contains(key);
}

std::pair<KeySet::const_iterator, bool> KeySet::insert(std::string_view key) {
    const size_t n = ends_.size();
    if (n == 0 || packed_key(n - 1) < key) {
        // Beyond every packed key: appending keeps the packed keys sorted.
        auto pending = pending_.lower_bound(key);
        if (pending != pending_.end() && *pending == key) return {const_iterator(this, n, pending), false};
        bytes_.append(key);
        ends_.push_back(bytes_.size());
        return {const_iterator(this, n, pending), true};
    }
    size_t i = packed_lower_bound(key);
    if (packed_key(i) == key) return {const_iterator(this, i, pending_.lower_bound(key)), false};
    auto [pending, added] = pending_.emplace(key);
    if (!added) return {const_iterator(this, i, pending), false};
    pending_bytes_ += key.size();
    if (pending_.size() < std::max(kMinPendingMerge, n / kPendingShare)) return {const_iterator(this, i, pending), true};
    merge_pending();
    return {const_iterator(this, packed_lower_bound(key), pending_.end()), true};
}

// Merges the pending keys into the packed buffer in place, from the back:
// every packed key only ever moves towards the end, so nothing not yet
// moved is overwritten and no second buffer is needed.
void KeySet::merge_pending() {
    size_t packed_left = ends_.size();  // packed keys [0, packed_left) not yet placed
    size_t write = bytes_.size() + pending_bytes_;
    bytes_.resize(write);
    ends_.resize(ends_.size() + pending_.size());
    size_t slot = ends_.size();
    auto next = pending_.end();
    while (next != pending_.begin()) {
        auto candidate = std::prev(next);
        const size_t key_end = write;
        // Read before writing ends_[slot - 1]: slot - 1 >= packed_left while
        // pending keys remain, so the offsets read here are still the old ones.
        if (packed_left > 0 && packed_key(packed_left - 1) > *candidate) {
            size_t start = packed_left == 1 ? 0 : ends_[packed_left - 2];
            write -= ends_[packed_left - 1] - start;
            std::memmove(bytes_.data() + write, bytes_.data() + start, key_end - write);
            --packed_left;
        } else {
            write -= candidate->size();
            std::memcpy(bytes_.data() + write, candidate->data(), candidate->size());
            next = candidate;
        }
        ends_[--slot] = key_end;
    }
    pending_.clear();
    pending_bytes_ = 0;
}

void KeySet::clear() {
    bytes_.clear();
    ends_.clear();
    pending_.clear();
    pending_bytes_ = 0;
}

bool KeySet::operator==(const KeySet& other) const {
    return size() == other.size() && key_bytes() == other.key_bytes() && std::equal(begin(), end(), other.begin());
}

}  // namespace tarnwick
