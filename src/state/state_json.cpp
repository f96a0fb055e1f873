// The state file's JSON form: a streaming reader straight into the records
// (seen sets can hold millions of keys, so no document tree is built) and
// the byte-exact pretty writer, both driven by one table of fields per
// record.
#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/memorystream.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/file.h"
#include "common/json_write.h"
#include "common/rapidjson_reader.h"
#include "common/text.h"
#include "config/json_reader.h"
#include "state/state.h"

namespace tarnwick {

namespace {

// ---- the records' fields ----

using FeedMap = decltype(State::feeds);
using WatchMap = decltype(State::watch);

// A member of record R, by the type that decides how its JSON value is read
// and written.
template <class R>
using Member = std::variant<FeedMap R::*, WatchMap R::*, KeySet R::*, std::optional<int64_t> R::*, int64_t R::*,
                            uint32_t R::*, bool R::*, std::optional<std::string> R::*>;

template <class R>
struct Field {
    std::string_view name;
    Member<R> member;
    bool required = false;  // else a missing member keeps its default
};

// One table per record, in the order the members are written. Adding a
// member to a record is one line here.
constexpr Field<State> kStateFields[] = {
    {"feeds", &State::feeds, true},
    {"seeded", &State::seeded},
    {"watch", &State::watch},
};
constexpr Field<FeedState> kFeedFields[] = {
    {"seen", &FeedState::seen, true},
    {"paused_until", &FeedState::paused_until},
    {"burst_strikes", &FeedState::burst_strikes},
    {"fail_streak", &FeedState::fail_streak},
    {"failure_alerted", &FeedState::failure_alerted},
};
constexpr Field<WatchState> kWatchFields[] = {
    {"last_checked", &WatchState::last_checked},
    {"found", &WatchState::found},
};
// Read only: the service writes the current layout.
constexpr Field<LegacyState> kLegacyFields[] = {
    {"seen", &LegacyState::seen, true},
};

template <class R>
constexpr std::span<const Field<R>> fields_of();
template <>
constexpr std::span<const Field<State>> fields_of<State>() { return kStateFields; }
template <>
constexpr std::span<const Field<FeedState>> fields_of<FeedState>() { return kFeedFields; }
template <>
constexpr std::span<const Field<WatchState>> fields_of<WatchState>() { return kWatchFields; }
template <>
constexpr std::span<const Field<LegacyState>> fields_of<LegacyState>() { return kLegacyFields; }

// Bit i stands for the member at index i of a record's table.
template <class R>
constexpr uint32_t required_bits() {
    uint32_t bits = 0;
    for (size_t i = 0; i < fields_of<R>().size(); ++i)
        if (fields_of<R>()[i].required) bits |= 1u << i;
    return bits;
}
static_assert(std::size(kStateFields) <= 32 && std::size(kFeedFields) <= 32 && std::size(kWatchFields) <= 32);

// ---- reading ----

enum class Layout { Current, Legacy };

enum class RecordKind : uint8_t { State, Feed, Watch, Legacy };

enum class FrameKind : uint8_t {
    Document,
    Record,  // an object read by a field table
    Map,     // feeds or watch: key to record
    Set,     // a string set: seen or seeded
    SkippedObject,
    SkippedArray,
};

// A Record frame's field while no known member's value is due.
constexpr int kNoField = -1;
constexpr int kIgnoredField = -2;

struct Frame {
    Frame(FrameKind k, void* t, RecordKind r = RecordKind::State) : kind(k), record(r), target(t) {}

    FrameKind kind;
    RecordKind record;      // Record: which; Map: the records it holds
    void* target;           // the record, map or set being filled
    int field = kNoField;   // Record: index of the member whose value comes next
    uint32_t given = 0;     // Record: bit per member already given
    void* entry = nullptr;  // Map: the record whose object comes next
    // Unknown member names, kept only to reject duplicates.
    std::set<std::string, std::less<>> other_keys;
};

// RapidJSON 1.1 decodes a lone low surrogate escape (\udc00) into bytes that
// are not UTF-8; such text would be written back and then fail the UTF-8
// check of the next start-up. Surrogate encodings start with 0xED, so only
// text holding that byte needs the full check.
bool is_clean_text(std::string_view s) {
    if (std::memchr(s.data(), 0xED, s.size()) == nullptr) return true;
    return is_valid_utf8(s);
}

template <class R>
int field_index(std::string_view key) {
    const auto fields = fields_of<R>();
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) return static_cast<int>(i);
    return kNoField;
}

// Calls fn with a reference to the member of f's record whose value is
// due; false when none is (fn is then not called).
template <class Fn>
bool with_member(const Frame& f, Fn&& fn) {
    if (f.kind != FrameKind::Record || f.field < 0) return false;
    auto apply = [&]<class R>(R* record) {
        return std::visit([&](auto member) -> bool { return fn(record->*member); }, fields_of<R>()[f.field].member);
    };
    switch (f.record) {
        case RecordKind::State: return apply(static_cast<State*>(f.target));
        case RecordKind::Feed: return apply(static_cast<FeedState*>(f.target));
        case RecordKind::Watch: return apply(static_cast<WatchState*>(f.target));
        case RecordKind::Legacy: return apply(static_cast<LegacyState*>(f.target));
    }
    return false;
}

template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

// What a member's value must be, as parse errors say it.
template <class R>
std::string_view expected_of(const Member<R>& member) {
    return std::visit(
        []<class T>(T R::*) -> std::string_view {
            if constexpr (is_one_of<T, FeedMap, WatchMap>) return "a map";
            else if constexpr (std::is_same_v<T, KeySet>) return "a sequence of strings";
            else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return "an integer or null";
            else if constexpr (std::is_same_v<T, int64_t>) return "an integer";
            else if constexpr (std::is_same_v<T, uint32_t>) return "an integer from 0 to 4294967295";
            else if constexpr (std::is_same_v<T, bool>) return "a boolean";
            else return "a string or null";
        },
        member);
}

// Calls of with a null pointer of the record type that kind names.
template <class Of>
auto with_record(RecordKind kind, Of&& of) {
    switch (kind) {
        case RecordKind::State: return of(static_cast<const State*>(nullptr));
        case RecordKind::Feed: return of(static_cast<const FeedState*>(nullptr));
        case RecordKind::Watch: return of(static_cast<const WatchState*>(nullptr));
        case RecordKind::Legacy: return of(static_cast<const LegacyState*>(nullptr));
    }
    return decltype(of(static_cast<const State*>(nullptr))){};
}

// The name of the member whose value is due in a Record frame, and what
// that value must be.
std::pair<std::string_view, std::string_view> due_member(const Frame& f) {
    auto of = [&]<class R>(const R*) {
        const Field<R>& field = fields_of<R>()[f.field];
        return std::pair{field.name, expected_of<R>(field.member)};
    };
    return with_record(f.record, of);
}

// The first required member a Record frame has not been given.
std::string_view first_missing(const Frame& f) {
    auto of = [&]<class R>(const R*) -> std::string_view {
        const auto fields = fields_of<R>();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !(f.given & (1u << i))) return fields[i].name;
        return {};
    };
    return with_record(f.record, of);
}

constexpr std::string_view kLoneSurrogate = "lone surrogate in hex escape";

// Whether the reader checks that every string is UTF-8: needed when the
// text was not checked whole beforehand. Outside strings a JSON text that
// parses holds ASCII alone, so its strings being UTF-8 is the text being so.
enum class Utf8Check : uint8_t { Done, EveryString };

class StateReader {
public:
    StateReader(Layout layout, State* state, LegacyState* legacy, Utf8Check utf8 = Utf8Check::Done)
        : layout_(layout), state_(state), legacy_(legacy), utf8_(utf8) {
        frames_.reserve(16);
        frames_.push_back(Frame(FrameKind::Document, nullptr));
    }

    // RapidJSON SAX handler interface. Returning false stops the parse.
    bool Null() {
        if (ignoring()) return true;
        return with_member(top(), []<class T>(T& target) {
            if constexpr (is_one_of<T, std::optional<int64_t>, std::optional<std::string>>) {
                target.reset();
                return true;
            }
            return false;
        }) || wrong_type("null");
    }
    bool Bool(bool b) {
        if (ignoring()) return true;
        return with_member(top(), [b]<class T>(T& target) {
            if constexpr (std::is_same_v<T, bool>) {
                target = b;
                return true;
            }
            return false;
        }) || wrong_type(b ? "boolean `true`" : "boolean `false`");
    }
    bool Int(int i) { return integer(i); }
    bool Int64(int64_t i) { return integer(i); }
    bool Uint(unsigned u) { return integer(static_cast<int64_t>(u)); }
    bool Uint64(uint64_t u) {
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return ignoring() || wrong_type("integer `" + std::to_string(u) + "`");
        return integer(static_cast<int64_t>(u));
    }
    // Fractions, exponents and integers beyond 64 bits: never an integer field.
    bool Double(double) { return ignoring() || wrong_type("floating point"); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return refuse("invalid number"); }

    bool String(const char* str, rapidjson::SizeType len, bool) {
        std::string_view s(str, len);
        if (!checked(s)) return refuse("invalid UTF-8");
        if (ignoring()) return true;
        Frame& f = top();
        if (f.kind == FrameKind::Set) {
            if (!is_clean_text(s)) return refuse(kLoneSurrogate);
            // Sets are written sorted, so each key of a file this service
            // wrote is appended without a search.
            static_cast<KeySet*>(f.target)->insert(s);
            return true;
        }
        if (!is_clean_text(s)) return refuse(kLoneSurrogate);
        return with_member(f, [s]<class T>(T& target) {
            if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                target.emplace(s);
                return true;
            }
            return false;
        }) || wrong_type("string");
    }

    bool StartObject() {
        if (ignoring()) return push(Frame(FrameKind::SkippedObject, nullptr));
        Frame& f = top();
        switch (f.kind) {
            case FrameKind::Document:
                if (layout_ == Layout::Current) return push(Frame(FrameKind::Record, state_, RecordKind::State));
                return push(Frame(FrameKind::Record, legacy_, RecordKind::Legacy));
            case FrameKind::Map: {
                void* entry = std::exchange(f.entry, nullptr);
                if (entry == nullptr) return refuse("invalid JSON");
                return push(Frame(FrameKind::Record, entry, f.record));
            }
            default: {
                Frame map(FrameKind::Map, nullptr);
                bool is_map = with_member(f, [&map]<class T>(T& target) {
                    if constexpr (std::is_same_v<T, FeedMap>) map.record = RecordKind::Feed;
                    else if constexpr (std::is_same_v<T, WatchMap>) map.record = RecordKind::Watch;
                    else return false;
                    map.target = &target;
                    return true;
                });
                return (is_map || wrong_type("map")) && push(std::move(map));
            }
        }
    }

    bool StartArray() {
        if (ignoring()) return push(Frame(FrameKind::SkippedArray, nullptr));
        Frame set(FrameKind::Set, nullptr);
        bool is_set = with_member(top(), [&set]<class T>(T& target) {
            if constexpr (std::is_same_v<T, KeySet>) {
                set.target = &target;
                return true;
            }
            return false;
        });
        return (is_set || wrong_type("sequence")) && push(std::move(set));
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        std::string_view key(str, len);
        if (!checked(key)) return refuse("invalid UTF-8");
        Frame& f = top();
        switch (f.kind) {
            case FrameKind::Record: return member(f, key);
            case FrameKind::Map: {
                if (!is_clean_text(key)) return refuse(kLoneSurrogate);
                bool added = f.record == RecordKind::Feed ? add_entry(*static_cast<FeedMap*>(f.target), f, key)
                                                          : add_entry(*static_cast<WatchMap*>(f.target), f, key);
                return added || duplicate(key);
            }
            case FrameKind::SkippedObject: return f.other_keys.emplace(key).second || duplicate(key);
            default: return refuse("invalid JSON");
        }
    }

    bool EndObject(rapidjson::SizeType) {
        const Frame& f = top();
        bool complete = true;
        if (f.kind == FrameKind::Record) {
            uint32_t required = 0;
            switch (f.record) {
                case RecordKind::State: required = required_bits<State>(); break;
                case RecordKind::Feed: required = required_bits<FeedState>(); break;
                case RecordKind::Watch: required = required_bits<WatchState>(); break;
                case RecordKind::Legacy: required = required_bits<LegacyState>(); break;
            }
            complete = (f.given & required) == required;
            if (!complete) {
                root_incomplete_ = frames_.size() == 2;  // the document and its top object
                return refuse("missing field `" + std::string(first_missing(f)) + "`");
            }
        }
        frames_.pop_back();
        return complete;
    }

    bool EndArray(rapidjson::SizeType) {
        if (const Frame& f = top(); f.kind == FrameKind::Set) static_cast<KeySet*>(f.target)->shrink_to_fit();
        frames_.pop_back();
        return true;
    }

private:
    Frame& top() { return frames_.back(); }

    bool checked(std::string_view s) const { return utf8_ == Utf8Check::Done || is_valid_utf8(s); }

    // Whether the value now being read belongs to an unknown member.
    bool ignoring() const {
        const Frame& f = frames_.back();
        return f.kind == FrameKind::SkippedObject || f.kind == FrameKind::SkippedArray ||
               (f.kind == FrameKind::Record && f.field == kIgnoredField);
    }

    bool push(Frame frame) {
        // Each level is a heap frame (the parse itself is iterative), but a
        // hostile file of nested brackets must not grow without bound.
        if (frames_.size() > kMaxStateNesting) return refuse("recursion limit exceeded");
        frames_.push_back(std::move(frame));
        return true;
    }

    bool member(Frame& f, std::string_view key) {
        int index = kNoField;
        switch (f.record) {
            case RecordKind::State: index = field_index<State>(key); break;
            case RecordKind::Feed: index = field_index<FeedState>(key); break;
            case RecordKind::Watch: index = field_index<WatchState>(key); break;
            case RecordKind::Legacy: index = field_index<LegacyState>(key); break;
        }
        if (index == kNoField) {
            f.field = kIgnoredField;
            return f.other_keys.emplace(key).second || duplicate(key);
        }
        const uint32_t bit = 1u << index;
        if (f.given & bit) return duplicate(key);
        f.given |= bit;
        f.field = index;
        return true;
    }

    template <class Map>
    static bool add_entry(Map& map, Frame& f, std::string_view key) {
        auto [it, inserted] = map.try_emplace(std::string(key));
        if (!inserted) return false;
        f.entry = &it->second;
        return true;
    }

    bool integer(int64_t v) {
        if (ignoring()) return true;
        return with_member(top(), [v]<class T>(T& target) {
            if constexpr (is_one_of<T, int64_t, std::optional<int64_t>>) {
                target = v;
                return true;
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return false;
                target = static_cast<uint32_t>(v);
                return true;
            }
            return false;
        }) || wrong_type("integer `" + std::to_string(v) + "`");
    }

    bool refuse(std::string_view reason) {
        refusal_.assign(reason);
        return false;
    }

    bool duplicate(std::string_view key) { return refuse("duplicate field `" + json::shown_text(key) + "`"); }

    // Refuses a value of the wrong kind for what the top frame expects.
    bool wrong_type(std::string_view kind) {
        const Frame& f = top();
        std::string reason = "invalid type: ";
        reason += kind;
        if (f.kind == FrameKind::Record && f.field >= 0) {
            const auto [name, expected] = due_member(f);
            reason += " for `";
            reason += name;
            reason += "`, expected ";
            reason += expected;
        } else if (f.kind == FrameKind::Set) {
            reason += " in a sequence of strings, expected a string";
        } else {
            reason += ", expected a map";
        }
        return refuse(reason);
    }

public:
    // Why a callback stopped the parse; empty when none did.
    const std::string& refusal() const { return refusal_; }
    // Whether that was a required member missing from the top object.
    bool root_incomplete() const { return root_incomplete_; }

private:

    Layout layout_;
    State* state_;
    LegacyState* legacy_;
    Utf8Check utf8_;
    std::vector<Frame> frames_;
    std::string refusal_;
    bool root_incomplete_ = false;
};

// Why a text is no state file, and where: offset is the byte the reason
// points at.
struct ParseFailure {
    size_t offset = 0;
    std::string reason;
    bool root_incomplete = false;  // the top object lacks a required member
};

// Where the token that ends at end starts: RapidJSON reports a refused
// string or literal just after it, while a person looks for its start.
size_t token_start(std::string_view text, size_t end) {
    if (end == 0 || end > text.size()) return std::min(end, text.size());
    if (text[end - 1] == '"') {
        for (size_t i = end - 1; i-- > 0;) {
            if (text[i] != '"') continue;
            size_t backslashes = 0;
            while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return i;
        }
        return 0;
    }
    size_t i = end;
    while (i > 0 && is_ascii_alnum(static_cast<unsigned char>(text[i - 1]))) --i;
    return i;
}

std::optional<ParseFailure> parse_with(std::string_view text, StateReader& reader) {
    // The reader takes a NUL byte for the end of its input, so trailing text
    // behind one would go unnoticed; raw NUL is never valid JSON anyway.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        return ParseFailure{static_cast<size_t>(static_cast<const char*>(nul) - text.data()), "NUL byte in the text",
                            false};
    JsonReader parser;
    rapidjson::MemoryStream stream(text.data(), text.size());
    // Iterative: nesting depth costs heap, never call stack.
    const rapidjson::ParseResult result = parser.Parse<rapidjson::kParseIterativeFlag>(stream, reader);
    if (!result.IsError()) return std::nullopt;
    if (result.Code() == rapidjson::kParseErrorTermination)
        return ParseFailure{token_start(text, result.Offset()), reader.refusal(), reader.root_incomplete()};
    return ParseFailure{result.Offset(), json::syntax_message(result.Code(), text, result.Offset()), false};
}

// The text read as State or as LegacyState.
template <class Record>
std::expected<Record, ParseFailure> parse_layout(std::string_view text) {
    Record record;
    StateReader reader = [&record] {
        if constexpr (std::is_same_v<Record, State>) return StateReader(Layout::Current, &record, nullptr);
        else return StateReader(Layout::Legacy, nullptr, &record);
    }();
    if (auto failure = parse_with(text, reader)) return std::unexpected(std::move(*failure));
    return record;
}

// A RapidJSON input stream over a file read in pieces of kFileChunkBytes,
// each followed in the buffer by the NUL byte that the reader takes for
// the end. The stream ends at the end of the file, and early at a read
// error or a NUL byte in the file, which cut_short() then tells.
class FileReadStream {
public:
    using Ch = char;

    explicit FileReadStream(int fd) : fd_(fd), buffer_(new char[kFileChunkBytes + 1]) { refill(); }

    char Peek() const { return *current_; }
    char Take() {
        const char c = *current_;
        if (current_ != end_ && ++current_ == end_) refill();
        return c;
    }
    size_t Tell() const { return before_ + static_cast<size_t>(current_ - buffer_.get()); }

    bool cut_short() const { return cut_short_; }

    // Writing is not supported: the reader only reads.
    char* PutBegin() { return nullptr; }
    void Put(char) {}
    void Flush() {}
    size_t PutEnd(char*) { return 0; }

private:
    void refill() {
        before_ += static_cast<size_t>(end_ - buffer_.get());
        current_ = end_ = buffer_.get();
        *end_ = '\0';
        if (ended_) return;
        ssize_t n;
        do n = ::read(fd_, buffer_.get(), kFileChunkBytes);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ended_ = true;
            cut_short_ = n < 0;
            return;
        }
        end_ = buffer_.get() + n;
        *end_ = '\0';
        if (std::memchr(buffer_.get(), '\0', static_cast<size_t>(n)) != nullptr) cut_short_ = true;
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    char* current_ = buffer_.get();
    char* end_ = buffer_.get();
    size_t before_ = 0;  // bytes of the pieces before this one
    bool ended_ = false;
    bool cut_short_ = false;
};

// Offset of the first byte of text that is not UTF-8.
size_t first_invalid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        if (decode_utf8(text, i) == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") return start;
    }
    return text.size();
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
        if (!record(state, 0)) return false;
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

    // A line break and the indent of depth d, after a comma when asked.
    static std::string_view line(size_t depth, bool comma = false) {
        static constexpr std::string_view kLines = ",\n                ";
        return kLines.substr(comma ? 0 : 1, (comma ? 2 : 1) + 2 * depth);
    }

    // The members of a record in its table's order, all of them, each on
    // its own line one level deeper than the braces.
    template <class R>
    bool record(const R& value, size_t depth) {
        put("{");
        bool first = true;
        for (const Field<R>& field : fields_of<R>()) {
            put_string(field.name, line(depth + 1, !first));
            first = false;
            put(": ");
            if (!std::visit([&](auto member) { return this->value(value.*member, depth + 1); }, field.member))
                return false;
        }
        put(line(depth));
        put("}");
        return true;
    }

    template <class R>
    bool value(const std::map<std::string, R, std::less<>>& map, size_t depth) {
        if (map.empty()) {
            put("{}");
            return true;
        }
        put("{");
        bool first = true;
        for (const auto& [key, entry] : map) {
            put_string(key, line(depth + 1, !first));
            first = false;
            put(": ");
            if (!record(entry, depth + 1) || !drain_if_full()) return false;
        }
        put(line(depth));
        put("}");
        return true;
    }

    bool value(const KeySet& keys, size_t depth) {
        if (keys.empty()) {
            put("[]");
            return true;
        }
        put("[");
        std::string_view lead = line(depth + 1);
        for (std::string_view key : keys) {
            put_string(key, lead);
            lead = line(depth + 1, true);
            if (!drain_if_full()) return false;
        }
        put(line(depth));
        put("]");
        return true;
    }

    bool value(const std::optional<int64_t>& v, size_t depth) {
        if (!v) {
            put("null");
            return true;
        }
        return value(*v, depth);
    }

    bool value(const std::optional<std::string>& v, size_t) {
        if (v)
            put_string(*v);
        else
            put("null");
        return true;
    }

    bool value(std::integral auto v, size_t) {
        if constexpr (std::is_same_v<decltype(v), bool>)
            put(v ? "true" : "false");
        else
            integer(v);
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
    auto state = parse_layout<State>(text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

std::optional<LegacyState> parse_legacy_state_json(std::string_view text) {
    auto legacy = parse_layout<LegacyState>(text);
    if (!legacy) return std::nullopt;
    return std::move(*legacy);
}

Result<State> parse_state_text(std::string_view text, const std::string& legacy_feed_key) {
    auto failed = [text](size_t offset, std::string_view reason) -> Result<State> {
        return fail(json::Mapper(text).error_at(offset, reason));
    };
    if (!is_valid_utf8(text)) return failed(first_invalid_utf8(text), "invalid UTF-8");
    auto state = parse_layout<State>(text);
    if (state) {
        repair_seen_keys(*state);
        return std::move(*state);
    }
    auto legacy = parse_layout<LegacyState>(text);
    if (legacy) return migrate_legacy_state(std::move(*legacy), legacy_feed_key);
    // Neither layout fits. The current layout's fault is the one to show,
    // unless the file has no feeds but does have the legacy seen list: it
    // is a legacy file, broken somewhere in that list.
    const bool legacy_file = state.error().root_incomplete && !legacy.error().root_incomplete;
    const ParseFailure& why = legacy_file ? legacy.error() : state.error();
    return failed(why.offset, why.reason);
}

std::optional<State> stream_state_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    State state;
    StateReader reader(Layout::Current, &state, nullptr, Utf8Check::EveryString);
    FileReadStream stream(file.get());
    JsonReader parser;
    const rapidjson::ParseResult result = parser.Parse<rapidjson::kParseIterativeFlag>(stream, reader);
    if (result.IsError() || stream.cut_short()) return std::nullopt;
    return state;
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
