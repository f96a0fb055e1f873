// The state file's JSON form: a streaming reader straight into the records
// (seen sets can hold millions of keys, so no document tree is built) and
// the byte-exact pretty writer.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/json_write.h"
#include "common/text.h"
#include "state/state.h"

namespace tarnwick {

namespace {

// ---- reading ----

enum class Layout { Current, Legacy };

// Which member's value comes next.
enum class Slot : uint8_t {
    None,
    Feeds,
    Seeded,
    Watch,
    Seen,
    PausedUntil,
    BurstStrikes,
    FailStreak,
    FailureAlerted,
    LastChecked,
    Found,
    Entry,    // the value of a feeds/watch map member
    Member,   // an element of a string set
    Ignored,  // an unknown member, or anything inside one
};

enum class FrameKind : uint8_t {
    Document,
    RootObject,
    LegacyObject,
    FeedsMap,
    FeedObject,
    SeenArray,  // a string set: seen or seeded
    WatchMap,
    WatchObject,
    SkippedObject,
    SkippedArray,
};

struct Frame {
    explicit Frame(FrameKind k, Slot s = Slot::None) : kind(k), slot(s) {}

    FrameKind kind;
    Slot slot;
    uint32_t given = 0;  // bit per known member already given
    FeedState* feed = nullptr;
    WatchState* watch = nullptr;
    KeySet* set = nullptr;
    // Unknown member names, kept only to reject duplicates.
    std::set<std::string, std::less<>> other_keys;
};

uint32_t bit(Slot slot) { return 1u << static_cast<unsigned>(slot); }

// RapidJSON 1.1 decodes a lone low surrogate escape (\udc00) into bytes that
// are not UTF-8; such text would be written back and then fail the UTF-8
// check of the next start-up. Surrogate encodings start with 0xED, so only
// text holding that byte needs the full check.
bool is_clean_text(std::string_view s) {
    if (std::memchr(s.data(), 0xED, s.size()) == nullptr) return true;
    return is_valid_utf8(s);
}

class StateReader {
public:
    StateReader(Layout layout, State* state, LegacyState* legacy)
        : layout_(layout), state_(state), legacy_(legacy) {
        frames_.reserve(16);
        frames_.push_back(Frame(FrameKind::Document));
    }

    // RapidJSON SAX handler interface. Returning false stops the parse.
    bool Null() {
        switch (slot()) {
            case Slot::Ignored: return true;
            case Slot::PausedUntil: top().feed->paused_until.reset(); return true;
            case Slot::Found: top().watch->found.reset(); return true;
            default: return false;
        }
    }
    bool Bool(bool b) {
        switch (slot()) {
            case Slot::Ignored: return true;
            case Slot::FailureAlerted: top().feed->failure_alerted = b; return true;
            default: return false;
        }
    }
    bool Int(int i) { return integer(i); }
    bool Int64(int64_t i) { return integer(i); }
    bool Uint(unsigned u) { return integer(static_cast<int64_t>(u)); }
    bool Uint64(uint64_t u) {
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return slot() == Slot::Ignored;
        return integer(static_cast<int64_t>(u));
    }
    // Fractions, exponents and integers beyond 64 bits: never an integer field.
    bool Double(double) { return slot() == Slot::Ignored; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

    bool String(const char* str, rapidjson::SizeType len, bool) {
        std::string_view s(str, len);
        switch (slot()) {
            case Slot::Ignored: return true;
            case Slot::Member:
                if (!is_clean_text(s)) return false;
                // Sets are written sorted, so each key of a file this
                // service wrote is appended without a search.
                top().set->insert(s);
                return true;
            case Slot::Found:
                if (!is_clean_text(s)) return false;
                top().watch->found.emplace(s);
                return true;
            default: return false;
        }
    }

    bool StartObject() {
        Frame& f = top();
        switch (slot()) {
            case Slot::None:
                if (f.kind != FrameKind::Document) return false;
                return push(Frame(layout_ == Layout::Current ? FrameKind::RootObject : FrameKind::LegacyObject));
            case Slot::Feeds: return push(Frame(FrameKind::FeedsMap));
            case Slot::Watch: return push(Frame(FrameKind::WatchMap));
            case Slot::Entry: {
                Frame entry(f.kind == FrameKind::FeedsMap ? FrameKind::FeedObject : FrameKind::WatchObject);
                entry.feed = f.feed;
                entry.watch = f.watch;
                return push(std::move(entry));
            }
            case Slot::Ignored: return push(Frame(FrameKind::SkippedObject, Slot::Ignored));
            default: return false;
        }
    }

    bool StartArray() {
        Frame& f = top();
        switch (slot()) {
            case Slot::Seeded: return push_set(&state_->seeded);
            case Slot::Seen: return push_set(f.kind == FrameKind::LegacyObject ? &legacy_->seen : &f.feed->seen);
            case Slot::Ignored: return push(Frame(FrameKind::SkippedArray, Slot::Ignored));
            default: return false;
        }
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        std::string_view key(str, len);
        Frame& f = top();
        switch (f.kind) {
            case FrameKind::RootObject:
                return member(f, key, {{"feeds", Slot::Feeds}, {"seeded", Slot::Seeded}, {"watch", Slot::Watch}});
            case FrameKind::LegacyObject: return member(f, key, {{"seen", Slot::Seen}});
            case FrameKind::FeedObject:
                return member(f, key,
                              {{"seen", Slot::Seen},
                               {"paused_until", Slot::PausedUntil},
                               {"burst_strikes", Slot::BurstStrikes},
                               {"fail_streak", Slot::FailStreak},
                               {"failure_alerted", Slot::FailureAlerted}});
            case FrameKind::WatchObject:
                return member(f, key, {{"last_checked", Slot::LastChecked}, {"found", Slot::Found}});
            case FrameKind::FeedsMap: {
                if (!is_clean_text(key)) return false;
                auto [it, inserted] = state_->feeds.try_emplace(std::string(key));
                if (!inserted) return false;
                f.feed = &it->second;
                f.slot = Slot::Entry;
                return true;
            }
            case FrameKind::WatchMap: {
                if (!is_clean_text(key)) return false;
                auto [it, inserted] = state_->watch.try_emplace(std::string(key));
                if (!inserted) return false;
                f.watch = &it->second;
                f.slot = Slot::Entry;
                return true;
            }
            case FrameKind::SkippedObject: return f.other_keys.emplace(key).second;
            default: return false;
        }
    }

    bool EndObject(rapidjson::SizeType) {
        const Frame& f = top();
        bool complete = true;
        switch (f.kind) {
            case FrameKind::RootObject: complete = (f.given & bit(Slot::Feeds)) != 0; break;
            case FrameKind::LegacyObject:
            case FrameKind::FeedObject: complete = (f.given & bit(Slot::Seen)) != 0; break;
            default: break;
        }
        frames_.pop_back();
        return complete;
    }

    bool EndArray(rapidjson::SizeType) {
        frames_.pop_back();
        return true;
    }

private:
    struct Known {
        std::string_view name;
        Slot slot;
    };

    Frame& top() { return frames_.back(); }

    // Where the value now being read goes.
    Slot slot() {
        const Frame& f = frames_.back();
        switch (f.kind) {
            case FrameKind::SeenArray: return Slot::Member;
            case FrameKind::SkippedObject:
            case FrameKind::SkippedArray: return Slot::Ignored;
            default: return f.slot;
        }
    }

    bool push(Frame frame) {
        // Each level is a heap frame (the parse itself is iterative), but a
        // hostile file of nested brackets must not grow without bound.
        if (frames_.size() > kMaxStateNesting) return false;
        frames_.push_back(std::move(frame));
        return true;
    }

    bool push_set(KeySet* set) {
        Frame frame(FrameKind::SeenArray);
        frame.set = set;
        return push(std::move(frame));
    }

    static bool member(Frame& f, std::string_view key, std::initializer_list<Known> known) {
        for (const Known& k : known) {
            if (key != k.name) continue;
            if (f.given & bit(k.slot)) return false;
            f.given |= bit(k.slot);
            f.slot = k.slot;
            return true;
        }
        f.slot = Slot::Ignored;
        return f.other_keys.emplace(key).second;
    }

    bool integer(int64_t v) {
        Frame& f = top();
        switch (slot()) {
            case Slot::Ignored: return true;
            case Slot::PausedUntil: f.feed->paused_until = v; return true;
            case Slot::LastChecked: f.watch->last_checked = v; return true;
            case Slot::BurstStrikes:
            case Slot::FailStreak: {
                if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return false;
                uint32_t& field = slot() == Slot::BurstStrikes ? f.feed->burst_strikes : f.feed->fail_streak;
                field = static_cast<uint32_t>(v);
                return true;
            }
            default: return false;
        }
    }

    Layout layout_;
    State* state_;
    LegacyState* legacy_;
    std::vector<Frame> frames_;
};

bool parse_with(std::string_view text, StateReader& reader) {
    // The reader takes a NUL byte for the end of its input, so trailing text
    // behind one would go unnoticed; raw NUL is never valid JSON anyway.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    rapidjson::Reader parser;
    rapidjson::MemoryStream stream(text.data(), text.size());
    // Iterative: nesting depth costs heap, never call stack.
    return !parser.Parse<rapidjson::kParseIterativeFlag>(stream, reader).IsError();
}

// ---- writing ----

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is below 0x20, a quote or a backslash: the
// bytes a JSON string must escape. Exact, eight bytes at a time.
bool word_needs_escape(uint64_t w) {
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    return ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) !=
           0;
}

uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

bool needs_escape(std::string_view s) {
    const size_t n = s.size();
    if (n < 8) {
        for (char ch : s) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == '"' || c == '\\') return true;
        }
        return false;
    }
    for (size_t i = 0; i + 8 <= n; i += 8)
        if (word_needs_escape(load_word(s.data() + i))) return true;
    // The last word overlaps bytes already checked; that does no harm.
    return word_needs_escape(load_word(s.data() + n - 8));
}

// Writes the pretty form into one buffer, handing it to drain whenever a
// chunk has gathered, so a save streams a large state through a small
// buffer instead of building the whole text first. Seen keys are nearly
// always plain text, so they are copied whole once a word-wise scan finds
// nothing to escape.
class StateWriter {
public:
    StateWriter(size_t chunk, const std::function<bool(std::string_view)>& drain)
        : chunk_(chunk), drain_(drain), capacity_(std::min(chunk, kMaxInitialCapacity) + kSlack),
          buffer_(new char[capacity_]) {}

    bool write(const State& state) {
        put("{\n  \"feeds\": ");
        if (state.feeds.empty()) {
            put("{}");
        } else {
            put("{");
            bool first = true;
            for (const auto& [key, feed] : state.feeds) {
                put(first ? "\n    " : ",\n    ");
                first = false;
                put_string(key);
                put(": {\n      \"seen\": ");
                if (!set(feed.seen, "\n        ", ",\n        ", "\n      ]")) return false;
                put(",\n      \"paused_until\": ");
                if (feed.paused_until)
                    integer(*feed.paused_until);
                else
                    put("null");
                put(",\n      \"burst_strikes\": ");
                integer(feed.burst_strikes);
                put(",\n      \"fail_streak\": ");
                integer(feed.fail_streak);
                put(",\n      \"failure_alerted\": ");
                put(feed.failure_alerted ? "true" : "false");
                put("\n    }");
                if (!drain_if_full()) return false;
            }
            put("\n  }");
        }
        put(",\n  \"seeded\": ");
        if (!set(state.seeded, "\n    ", ",\n    ", "\n  ]")) return false;
        put(",\n  \"watch\": ");
        if (state.watch.empty()) {
            put("{}");
        } else {
            put("{");
            bool first = true;
            for (const auto& [key, watch] : state.watch) {
                put(first ? "\n    " : ",\n    ");
                first = false;
                put_string(key);
                put(": {\n      \"last_checked\": ");
                integer(watch.last_checked);
                put(",\n      \"found\": ");
                if (watch.found)
                    put_string(*watch.found);
                else
                    put("null");
                put("\n    }");
                if (!drain_if_full()) return false;
            }
            put("\n  }");
        }
        put("\n}");
        return size_ == 0 || drain_(std::string_view(buffer_.get(), size_));
    }

private:
    static constexpr size_t kMaxInitialCapacity = size_t{1} << 20;
    static constexpr size_t kSlack = 4096;

    char* reserve(size_t n) {
        if (capacity_ - size_ < n) {
            size_t capacity = std::max(capacity_ * 2, size_ + n);
            std::unique_ptr<char[]> bigger(new char[capacity]);
            std::memcpy(bigger.get(), buffer_.get(), size_);
            buffer_ = std::move(bigger);
            capacity_ = capacity;
        }
        return buffer_.get() + size_;
    }

    void put(std::string_view s) {
        std::memcpy(reserve(s.size()), s.data(), s.size());
        size_ += s.size();
    }

    // Three pieces in one reservation: the hot path of a seen key.
    void put_quoted(std::string_view before, std::string_view s) {
        char* p = reserve(before.size() + s.size() + 2);
        std::memcpy(p, before.data(), before.size());
        p += before.size();
        *p++ = '"';
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '"';
        size_ += before.size() + s.size() + 2;
    }

    void put_string(std::string_view s, std::string_view before = "") {
        if (!needs_escape(s)) {
            put_quoted(before, s);
            return;
        }
        put(before);
        scratch_.clear();
        append_json_string(scratch_, s);
        put(scratch_);
    }

    bool drain_if_full() {
        if (size_ < chunk_) return true;
        bool ok = drain_(std::string_view(buffer_.get(), size_));
        size_ = 0;
        return ok;
    }

    void integer(int64_t v) {
        char* p = reserve(24);
        size_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
    }

    // A string set; `first` and `next` lead its elements, `close` ends it.
    bool set(const KeySet& keys, std::string_view first, std::string_view next, std::string_view close) {
        if (keys.empty()) {
            put("[]");
            return true;
        }
        put("[");
        std::string_view lead = first;
        for (std::string_view key : keys) {
            put_string(key, lead);
            lead = next;
            if (!drain_if_full()) return false;
        }
        put(close);
        return true;
    }

    size_t chunk_;
    const std::function<bool(std::string_view)>& drain_;
    size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0;
    std::string scratch_;  // an escaped key, on the rare path
};

size_t set_size_estimate(const KeySet& set, size_t indent) { return 2 + set.key_bytes() + set.size() * (indent + 4); }

}  // namespace

std::optional<State> parse_state_json(std::string_view text) {
    std::optional<State> state(std::in_place);
    StateReader reader(Layout::Current, &*state, nullptr);
    if (!parse_with(text, reader)) return std::nullopt;
    return state;
}

std::optional<LegacyState> parse_legacy_state_json(std::string_view text) {
    std::optional<LegacyState> legacy(std::in_place);
    StateReader reader(Layout::Legacy, nullptr, &*legacy);
    if (!parse_with(text, reader)) return std::nullopt;
    return legacy;
}

std::optional<State> parse_state_text(std::string_view text, const std::string& legacy_feed_key) {
    if (!is_valid_utf8(text)) return std::nullopt;
    if (auto state = parse_state_json(text)) {
        repair_seen_keys(*state);
        return state;
    }
    if (auto legacy = parse_legacy_state_json(text)) return migrate_legacy_state(std::move(*legacy), legacy_feed_key);
    return std::nullopt;
}

bool write_state_json_chunked(const State& state, size_t chunk, const std::function<bool(std::string_view)>& drain) {
    return StateWriter(chunk, drain).write(state);
}

std::string write_state_json(const State& state) {
    // Sized up front: a state of a million keys is tens of megabytes, and
    // regrowing the text would copy all of it several times.
    size_t estimate = 64 + set_size_estimate(state.seeded, 4);
    for (const auto& [key, feed] : state.feeds) estimate += key.size() + 160 + set_size_estimate(feed.seen, 8);
    for (const auto& [key, watch] : state.watch)
        estimate += key.size() + 64 + (watch.found ? watch.found->size() : 0);
    std::string out;
    out.reserve(estimate);
    const std::function<bool(std::string_view)> append = [&out](std::string_view piece) {
        out += piece;
        return true;
    };
    (void)write_state_json_chunked(state, kFileChunkBytes, append);
    return out;
}

}  // namespace tarnwick
