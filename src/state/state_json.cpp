// The state file's JSON form: a streaming reader straight into the records
// (seen sets can hold millions of keys, so no document tree is built) and
// the byte-exact pretty writer.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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
// check of the next start-up. Only such encodings start with 0xED.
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

void append_indent(std::string& out, size_t n) { out.append(n, ' '); }

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// A string set at nesting depth `indent` (the indent of its elements).
void append_set(std::string& out, const KeySet& set, size_t indent) {
    if (set.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& key : set) {
        out += first ? "\n" : ",\n";
        first = false;
        append_indent(out, indent);
        append_json_string(out, key);
    }
    out += '\n';
    append_indent(out, indent - 2);
    out += ']';
}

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

std::string write_state_json(const State& state) {
    // One buffer sized up front: a state of a million keys is tens of
    // megabytes, and regrowing it would copy all of it several times.
    size_t estimate = 64 + set_size_estimate(state.seeded, 4);
    for (const auto& [key, feed] : state.feeds) estimate += key.size() + 160 + set_size_estimate(feed.seen, 8);
    for (const auto& [key, watch] : state.watch)
        estimate += key.size() + 64 + (watch.found ? watch.found->size() : 0);
    std::string out;
    out.reserve(estimate);

    out += "{\n  \"feeds\": ";
    if (state.feeds.empty()) {
        out += "{}";
    } else {
        out += '{';
        bool first = true;
        for (const auto& [key, feed] : state.feeds) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out, key);
            out += ": {\n      \"seen\": ";
            append_set(out, feed.seen, 8);
            out += ",\n      \"paused_until\": ";
            if (feed.paused_until)
                append_int(out, *feed.paused_until);
            else
                out += "null";
            out += ",\n      \"burst_strikes\": ";
            append_int(out, feed.burst_strikes);
            out += ",\n      \"fail_streak\": ";
            append_int(out, feed.fail_streak);
            out += ",\n      \"failure_alerted\": ";
            out += feed.failure_alerted ? "true" : "false";
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += ",\n  \"seeded\": ";
    append_set(out, state.seeded, 4);
    out += ",\n  \"watch\": ";
    if (state.watch.empty()) {
        out += "{}";
    } else {
        out += '{';
        bool first = true;
        for (const auto& [key, watch] : state.watch) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out, key);
            out += ": {\n      \"last_checked\": ";
            append_int(out, watch.last_checked);
            out += ",\n      \"found\": ";
            if (watch.found)
                append_json_string(out, *watch.found);
            else
                out += "null";
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

}  // namespace tarnwick
