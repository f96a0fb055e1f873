// Small UTF-8 and ASCII text helpers shared by every module.
//
// Character counts are Unicode scalar values. Decoding is lenient: a byte
// that does not start a valid sequence decodes as U+FFFD and advances by one
// byte, so no helper here can read out of range on arbitrary bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// "Not found" for every position search over text here.
inline constexpr size_t npos = std::string_view::npos;

bool is_valid_utf8(std::string_view s);

// Decodes the scalar at s[i] and advances i past it (by one byte for an
// invalid sequence, which yields U+FFFD). REQUIRES: i < s.size().
char32_t decode_utf8(std::string_view s, size_t& i);

void append_utf8(std::string& out, char32_t c);

// Replaces every invalid sequence by U+FFFD.
std::string sanitize_utf8(std::string_view s);

size_t utf8_length(std::string_view s);

// Byte length of the first n scalars of s (the whole of s if shorter).
size_t utf8_prefix_bytes(std::string_view s, size_t n);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The pieces of s between runs of Unicode white space (line breaks
// included), joined by one space: no leading or trailing white space is
// left. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string collapse_unicode_whitespace(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);
std::string_view trim_unicode_whitespace_start(std::string_view s);
std::string_view trim_unicode_whitespace_end(std::string_view s);

// Removes leading and trailing ASCII blanks (spaces and tabs).
std::string_view trim_blanks(std::string_view s);

inline bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII letters lowered; every other byte unchanged (byte offsets stay the same).
std::string ascii_lower(std::string_view s);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tarnwick
