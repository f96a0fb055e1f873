#include "config/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "common/credentials.h"
#include "common/json_write.h"
#include "common/rapidjson_reader.h"
#include "common/text.h"

namespace tarnwick::json {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the tree from RapidJSON's SAX events. In-situ parsing hands every
// string and number over as a pointer into our copy of the document, which
// is how each value learns its own offset.
class TreeBuilder {
public:
    TreeBuilder(const char* base, rapidjson::InsituStringStream& stream) : base_(base), stream_(stream) {}

    bool Null() { return add(scalar(Kind::Null, stream_.Tell() - 4)); }
    bool Bool(bool b) {
        Value v = scalar(Kind::Bool, stream_.Tell() - (b ? 4 : 5));
        v.boolean = b;
        return add(std::move(v));
    }
    // Only RawNumber is called (kParseNumbersAsStringsFlag); the typed
    // callbacks exist to satisfy the handler concept.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
        std::string_view raw(s, len);
        Value v = scalar(raw.find_first_of(".eE") == std::string_view::npos ? Kind::Integer : Kind::Float,
                         static_cast<size_t>(s - base_));
        v.text.assign(raw);
        return add(std::move(v));
    }
    bool String(const char* s, rapidjson::SizeType len, bool) {
        size_t offset = static_cast<size_t>(s - base_) - 1;  // the opening quote
        if (!check_scalars(s, len, offset)) return false;
        Value v = scalar(Kind::String, offset);
        v.text.assign(s, len);
        return add(std::move(v));
    }
    bool Key(const char* s, rapidjson::SizeType len, bool) {
        size_t offset = static_cast<size_t>(s - base_) - 1;
        if (!check_scalars(s, len, offset)) return false;
        Frame& top = stack_.back();
        top.key.assign(s, len);
        top.key_offset = offset;
        return true;
    }
    bool StartObject() { return open(Kind::Object); }
    bool StartArray() { return open(Kind::Array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    Value take_root() { return std::move(root_); }
    // Set when a callback refused to go on (kParseErrorTermination).
    const std::string& refusal() const { return refusal_; }
    size_t refusal_offset() const { return refusal_offset_; }

private:
    struct Frame {
        Value value;
        std::string key;
        size_t key_offset = 0;
    };

    static Value scalar(Kind kind, size_t offset) {
        Value v;
        v.kind = kind;
        v.offset = offset;
        return v;
    }

    // The input is validated as UTF-8, but a \uDC00 escape without its
    // leading half decodes to an encoded surrogate, which is not text.
    bool check_scalars(const char* s, rapidjson::SizeType len, size_t offset) {
        if (is_valid_utf8(std::string_view(s, len))) return true;
        return refuse("lone surrogate in hex escape", offset);
    }

    bool refuse(std::string message, size_t offset) {
        refusal_ = std::move(message);
        refusal_offset_ = offset;
        return false;
    }

    bool open(Kind kind) {
        size_t offset = stream_.Tell();  // called before the bracket is taken
        if (stack_.size() >= kMaxDepth) return refuse("recursion limit exceeded", offset);
        stack_.push_back(Frame{scalar(kind, offset), {}, 0});
        return true;
    }

    bool close() {
        Value v = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(v));
    }

    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.kind == Kind::Array)
            top.value.items.push_back(std::move(v));
        else
            top.value.members.push_back(Member{std::move(top.key), top.key_offset, std::move(v)});
        return true;
    }

    const char* base_;
    rapidjson::InsituStringStream& stream_;
    std::vector<Frame> stack_;
    Value root_;
    std::string refusal_;
    size_t refusal_offset_ = 0;
};

// The last non-white-space byte before offset, or '\0'.
char previous_token(std::string_view text, size_t offset) {
    while (offset > 0) {
        char c = text[--offset];
        if (!is_json_space(c)) return c;
    }
    return '\0';
}

}  // namespace

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, size_t offset) {
    using namespace rapidjson;
    const bool at_end = offset >= text.size();
    const char here = at_end ? '\0' : text[offset];
    const char before = previous_token(text, offset);
    switch (code) {
        case kParseErrorDocumentEmpty:
        case kParseErrorValueInvalid:
            if (at_end) return before == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
            if (here == ']' && before == ',') return "trailing comma";
            if (text.substr(offset).starts_with("\xEF\xBB\xBF"))
                return "expected value, found a byte-order mark (U+FEFF)";
            return "expected value";
        case kParseErrorObjectMissName:
            if (at_end) return "EOF while parsing an object";
            if (here == '}' && before == ',') return "trailing comma";
            return "key must be a string";
        case kParseErrorObjectMissColon:
            return at_end ? "EOF while parsing an object" : "expected `:`";
        case kParseErrorObjectMissCommaOrCurlyBracket:
            return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
        case kParseErrorArrayMissCommaOrSquareBracket:
            return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
        case kParseErrorStringMissQuotationMark:
        case kParseErrorStringEscapeInvalid:
            if (at_end) return "EOF while parsing a string";
            // RapidJSON reports a raw control character (and a NUL byte,
            // which it takes for the end) under these two codes.
            if (static_cast<unsigned char>(here) < 0x20)
                return "control character (\\u0000-\\u001F) found while parsing a string";
            return "invalid escape";
        case kParseErrorStringUnicodeEscapeInvalidHex:
            return at_end ? "EOF while parsing a string" : "invalid escape";
        case kParseErrorStringUnicodeSurrogateInvalid:
            return "lone surrogate in hex escape";
        case kParseErrorStringInvalidEncoding:
            return "invalid unicode code point";
        case kParseErrorNumberTooBig:
            return "number out of range";
        case kParseErrorNumberMissFraction:
        case kParseErrorNumberMissExponent:
            return at_end ? "EOF while parsing a value" : "invalid number";
        case kParseErrorDocumentRootNotSingular:
            return "trailing characters";
        default:
            return "invalid JSON";
    }
}

namespace {

// A text as quoted in messages: escaped, cut to 80 characters, and a URL's
// query and fragment left out, since webhook URLs carry their key there,
// and the password of its user info masked.
std::string shown(std::string_view text, bool quoted) {
    bool cut = false;
    std::string_view s = text;
    std::string masked;
    if (s.find("://") != std::string_view::npos) {
        size_t q = s.find_first_of("?#");
        if (q != std::string_view::npos) {
            s = s.substr(0, q);
            cut = true;
        }
        masked = mask_urls_in_text(s);
        s = masked;
    }
    size_t keep = utf8_prefix_bytes(s, 80);
    if (keep < s.size()) {
        s = s.substr(0, keep);
        cut = true;
    }
    std::string out;
    append_json_string(out, s);
    out.pop_back();  // the closing quote, put back below
    if (cut) out += "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
    if (!quoted) return out.substr(1);
    out += '"';
    return out;
}

}  // namespace

std::string shown_text(std::string_view text) { return shown(text, false); }

const Value* Value::find(std::string_view key) const {
    for (const Member& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

Position position_of(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    Position pos;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    size_t i = line_start;
    while (i < offset) {
        decode_utf8(text, i);
        ++pos.column;
    }
    return pos;
}

Result<Value> parse(std::string_view text) {
    Mapper m(text);
    // RapidJSON counts string lengths in 32 bits.
    if (text.size() >= std::numeric_limits<rapidjson::SizeType>::max())
        return fail(m.error_at(0, "document too large"));

    // In-situ parsing rewrites strings in place, so it works on a copy. The
    // copy ends in four NUL bytes, not one: RapidJSON's UTF-8 validation
    // takes all continuation bytes a lead byte announces before it checks
    // them, so a truncated sequence at the very end reads up to three bytes
    // past the terminator.
    std::string buffer;
    buffer.reserve(text.size() + 4);
    buffer.append(text);
    buffer.append(4, '\0');
    rapidjson::InsituStringStream stream(buffer.data());
    TreeBuilder builder(buffer.data(), stream);
    JsonReader reader;
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseStopWhenDoneFlag;
    reader.Parse<kFlags>(stream, builder);

    if (reader.HasParseError()) {
        if (reader.GetParseErrorCode() == rapidjson::kParseErrorTermination)
            return fail(m.error_at(builder.refusal_offset(), builder.refusal()));
        size_t offset = reader.GetErrorOffset();
        return fail(m.error_at(offset, syntax_message(reader.GetParseErrorCode(), text, offset)));
    }
    // The reader stops after the value (and at any NUL byte), so whatever
    // follows is checked here against the real length.
    size_t rest = stream.Tell();
    while (rest < text.size() && is_json_space(text[rest])) ++rest;
    if (rest < text.size()) return fail(m.error_at(rest, "trailing characters"));
    return builder.take_root();
}

const Member* find_duplicate_key(const Value& object) {
    const std::vector<Member>& ms = object.members;
    if (ms.size() < 2) return nullptr;
    std::vector<size_t> order(ms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ms[a].key < ms[b].key; });
    size_t first_repeat = ms.size();
    for (size_t i = 1; i < order.size(); ++i) {
        // Within a run of equal keys the indices ascend, so the run's
        // second element is that key's first repetition.
        if (ms[order[i]].key == ms[order[i - 1]].key && (i < 2 || ms[order[i - 2]].key != ms[order[i]].key))
            first_repeat = std::min(first_repeat, order[i]);
    }
    return first_repeat < ms.size() ? &ms[first_repeat] : nullptr;
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Integer: return "integer `" + shown(value.text, false) + "`";
        case Kind::Float: return "floating point `" + shown(value.text, false) + "`";
        case Kind::String: return "string " + shown(value.text, true);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error Mapper::error_at(size_t offset, std::string_view message) const {
    Position p = position_of(text_, offset);
    std::string out(message);
    out += " at line ";
    out += std::to_string(p.line);
    out += " column ";
    out += std::to_string(p.column);
    return Error(std::move(out));
}

Error Mapper::invalid_type(const Value& value, std::string_view expected) const {
    std::string message = "invalid type: " + describe(value) + ", expected ";
    message += expected;
    return error_at(value.offset, message);
}

Error Mapper::missing_field(const Value& object, std::string_view key) const {
    std::string message = "missing field `";
    message += key;
    message += '`';
    return error_at(object.offset, message);
}

Result<void> Mapper::check_record(const Value& value, std::string_view expected) const {
    if (value.kind != Kind::Object) return fail(invalid_type(value, expected));
    if (const Member* dup = find_duplicate_key(value))
        return fail(error_at(dup->key_offset, "duplicate field `" + shown(dup->key, false) + "`"));
    return {};
}

Result<std::string> Mapper::string(const Value& value) const {
    if (value.kind != Kind::String) return fail(invalid_type(value, "a string"));
    return value.text;
}

Result<bool> Mapper::boolean(const Value& value) const {
    if (value.kind != Kind::Bool) return fail(invalid_type(value, "a boolean"));
    return value.boolean;
}

Result<uint64_t> Mapper::u64(const Value& value) const {
    if (value.kind != Kind::Integer) return fail(invalid_type(value, "u64"));
    std::string_view digits = value.text;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // "-0" is zero, so it passes; any other minus sign is out of range.
    if (ec != std::errc{} || end != digits.data() + digits.size() || (negative && n != 0))
        return fail(error_at(value.offset, "invalid value: " + describe(value) + ", expected u64"));
    return n;
}

Result<int64_t> Mapper::i64(const Value& value) const {
    if (value.kind != Kind::Integer) return fail(invalid_type(value, "i64"));
    const std::string& t = value.text;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc{} || end != t.data() + t.size())
        return fail(error_at(value.offset, "invalid value: " + describe(value) + ", expected i64"));
    return n;
}

Result<std::vector<std::string>> Mapper::strings(const Value& value) const {
    if (value.kind != Kind::Array) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) out.push_back(TRY(string(item)));
    return out;
}

}  // namespace tarnwick::json
