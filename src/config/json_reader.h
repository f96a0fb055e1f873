// Strict JSON (RFC 8259) into a small positioned value tree, and the typed
// reads that map such a tree onto records.
//
// The tree keeps, for every value and every object key, the byte offset of
// its first character in the document, so that a reader mapping the tree
// onto its own records can point a person at the exact spot of a fault:
// every error produced here ends in " at line {line} column {column}"
// (both 1-based, the column counted in Unicode characters).
//
// Accepted: exactly one JSON value, optionally surrounded by white space.
// Rejected, each with its own message: comments, trailing commas, a leading
// byte-order mark, text after the value ("trailing characters"), invalid
// UTF-8, lone surrogate escapes, and nesting deeper than kMaxDepth arrays or
// objects ("recursion limit exceeded"). Duplicate keys are kept in the tree;
// record readers reject them with find_duplicate_key, so that values under
// ignored keys stay free-form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/error/error.h>

#include "common/error.h"

namespace tarnwick::json {

inline constexpr size_t kMaxDepth = 128;

enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    size_t offset = 0;  // byte offset of the value's first character
    // String: the decoded text. Integer and Float: the number exactly as
    // written (Integer has no fraction and no exponent; it may be out of any
    // machine range).
    std::string text;
    std::vector<Value> items;     // Array elements, in document order
    std::vector<Member> members;  // Object members, in document order

    // The first member named key (linear scan), or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    size_t key_offset = 0;  // byte offset of the key's opening quote
    Value value;
};

// Parses a whole document. Fails with the syntax error and its position.
Result<Value> parse(std::string_view text);

// The member of object whose key already occurred earlier in the same
// object, choosing the one that comes first in the document; nullptr when
// every key is unique. O(n log n), so huge objects cannot stall a reader.
const Member* find_duplicate_key(const Value& object);

struct Position {
    size_t line = 1;
    size_t column = 1;
};

// Line and column of a byte offset (offset == text.size() is the end).
Position position_of(std::string_view text, size_t offset);

// A RapidJSON syntax error at offset of text in words a person editing the
// file understands ("EOF while parsing an object", "expected value, found a
// byte-order mark (U+FEFF)", "trailing characters", ...), without position.
std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, size_t offset);

// How a value is named in "invalid type" messages: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map. Long
// strings are cut, and strings holding a URL lose their query, which may
// carry credentials (webhook URLs do), and show a password as "***".
std::string describe(const Value& value);

// A text as quoted inside messages, without the quotes: escaped as in JSON,
// cut to 80 characters, a URL's query and fragment left out and a password
// masked (see describe).
std::string shown_text(std::string_view text);

// Typed reads for record mappers. Each error names the fault and ends in
// " at line {line} column {column}" of the offending value.
class Mapper {
public:
    explicit Mapper(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }

    // "{message} at line {line} column {column}".
    Error error_at(size_t offset, std::string_view message) const;
    // "invalid type: {describe(value)}, expected {expected}".
    Error invalid_type(const Value& value, std::string_view expected) const;
    // "missing field `{key}`", at the object's opening brace.
    Error missing_field(const Value& object, std::string_view key) const;

    // Fails with invalid_type(value, expected) unless value is an object,
    // and with "duplicate field `{key}`" at the repeated key.
    Result<void> check_record(const Value& value, std::string_view expected) const;

    Result<std::string> string(const Value& value) const;              // "a string"
    Result<bool> boolean(const Value& value) const;                    // "a boolean"
    Result<uint64_t> u64(const Value& value) const;                    // 0..2^64-1
    Result<int64_t> i64(const Value& value) const;                     // signed 64-bit
    Result<std::vector<std::string>> strings(const Value& value) const;  // array of strings

private:
    std::string_view text_;
};

}  // namespace tarnwick::json
