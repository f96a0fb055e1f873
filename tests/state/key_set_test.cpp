/*
 * Tests KeySet, an ordered set of byte-string keys, against its contract. Each key is kept once,
 * iteration follows unsigned byte order, NUL bytes count as ordinary content, insert returns an
 * iterator and an added flag, and equality depends on the contents alone. A long seeded run checks
 * every answer against std::set<std::string>.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "state/key_set.h"

namespace tarnwick {
namespace {

std::vector<std::string> contents(const KeySet& set) {
    std::vector<std::string> out;
    for (std::string_view k : set) out.emplace_back(k);
    return out;
}

TEST(KeySet, KeepsEachKeyOnceInUnsignedByteOrder) {
    KeySet set{"b", "\xc3\xa9", "", "a\x7f", "B", "b", "a"};
    // Unsigned order puts the empty key first, uppercase before lowercase, "a\x7f" after its
    // prefix "a", and bytes of 0x80 and above last; the second "b" is dropped.
    EXPECT_EQ(contents(set), (std::vector<std::string>{"", "B", "a", "a\x7f", "b", "\xc3\xa9"}));
    EXPECT_EQ(set.size(), 6u);
    // key_bytes sums the key lengths: 1 + 2 + 0 + 2 + 1 + 1 = 7 for the six distinct keys.
    EXPECT_EQ(set.key_bytes(), 7u);
    EXPECT_TRUE(set.contains(""));
    EXPECT_FALSE(set.contains("c"));
    EXPECT_EQ(set.count("b"), 1u);
}

TEST(KeySet, KeysWithNulBytesAreDistinctFromTheirPrefixes) {
    KeySet set;
    set.insert(std::string_view("a\0b", 3));
    set.insert("a");
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(std::string_view("a\0b", 3)));
    // Keys are compared over their full length, so the two-byte prefix of "a\0b" is not a member.
    EXPECT_FALSE(set.contains(std::string_view("a\0", 2)));
}

TEST(KeySet, InsertReportsWhetherTheKeyWasAddedAndWhereItIs) {
    KeySet set{"m"};
    auto [appended, added1] = set.insert("z");  // beyond every key
    EXPECT_TRUE(added1);
    EXPECT_EQ(*appended, "z");
    // "c" sorts before "m", so it cannot be appended at the end; the returned iterator must still
    // lead on to "m".
    auto [buffered, added2] = set.insert("c");  // before the last key
    EXPECT_TRUE(added2);
    EXPECT_EQ(*buffered, "c");
    EXPECT_EQ(*std::next(buffered), "m");
    auto [again, added3] = set.insert("c");
    EXPECT_FALSE(added3);
    EXPECT_EQ(*again, "c");
    EXPECT_FALSE(set.insert("z").second);
    EXPECT_FALSE(set.insert("m").second);
}

// Random keys in random order exercise the pending buffer and many merges;
// every observable answer must match std::set's.
TEST(KeySet, AgreesWithAnOrderedSetThroughManyMerges) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(0, 12), byte(0, 255), pick(0, 9);
    KeySet set;
    std::set<std::string> model;
    std::vector<std::string> inserted;
    for (int i = 0; i < 20000; ++i) {
        std::string key;
        if (!inserted.empty() && pick(rng) == 0) {
            // About one draw in ten repeats an earlier key, and for that key added must be false.
            key = inserted[static_cast<size_t>(rng()) % inserted.size()];  // a repeat
        } else if (pick(rng) < 3 && !model.empty()) {
            // This branch is reached only when a second draw falls below 3, so about a quarter of
            // the keys, 0.9 × 0.3, extend the largest key.
            key = *model.rbegin() + "x";  // ascending: the append path
        } else {
            for (int n = len(rng); n > 0; --n) key += static_cast<char>(byte(rng));
        }
        auto [it, added] = set.insert(key);
        ASSERT_EQ(added, model.insert(key).second) << "insert " << i;
        ASSERT_EQ(*it, key) << "insert " << i;
        inserted.push_back(key);
        // A full check on every 997th insert (i = 0, 997, 1994, …) catches a misordered merge
        // close to where it happened, without copying the set on every step.
        if (i % 997 == 0) {
            ASSERT_EQ(contents(set), std::vector<std::string>(model.begin(), model.end())) << "after " << i;
            // The returned position walks on through the rest in order.
            std::vector<std::string> rest;
            for (auto j = it; j != set.end(); ++j) rest.emplace_back(*j);
            ASSERT_EQ(rest, std::vector<std::string>(model.find(key), model.end())) << "after " << i;
        }
    }
    EXPECT_EQ(set.size(), model.size());
    EXPECT_EQ(contents(set), std::vector<std::string>(model.begin(), model.end()));
    for (const auto& k : inserted) ASSERT_TRUE(set.contains(k));
    for (int i = 0; i < 1000; ++i) {
        // Indices up to 999 × 7 = 6993 stay within the 20000 inserted keys. Appending 0x01 makes
        // probes that are mostly absent but are sometimes present.
        std::string probe = inserted[static_cast<size_t>(i) * 7] + "\x01";
        ASSERT_EQ(set.contains(probe), model.contains(probe));
    }
}

TEST(KeySet, SetsWithTheSameKeysAreEqualHoweverTheyWereBuilt) {
    KeySet ascending, descending;
    for (int i = 0; i < 500; ++i) ascending.insert("k" + std::to_string(1000 + i));
    for (int i = 499; i >= 0; --i) descending.insert("k" + std::to_string(1000 + i));
    EXPECT_EQ(ascending, descending);
    descending.insert("k0");
    EXPECT_NE(ascending, descending);
    // These sets have the same bytes split differently, so equality must compare whole keys and
    // not their concatenation.
    KeySet split{"ab", "c"}, joined{"a", "bc"};
    EXPECT_NE(split, joined);
    descending.clear();
    EXPECT_TRUE(descending.empty());
    EXPECT_EQ(descending, KeySet{});
}

}  // namespace
}  // namespace tarnwick
