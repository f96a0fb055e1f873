/*
 * Implements the UTF-8 helpers on top of one validator, valid_sequence_length, which accepts only
 * shortest-form sequences for scalars up to U+10FFFF, excluding surrogates. decode_utf8 uses it to
 * decode a scalar or to yield U+FFFD for one byte. The length, prefix, sanitising, collapsing and
 * trimming functions all walk text through decode_utf8, so they agree on where each scalar starts
 * and ends.
 */
#include "common/text.h"

namespace tarnwick {

namespace {

// Length of a valid sequence starting at s[i], or 0 when invalid.
size_t valid_sequence_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    // Leads C0 and C1 could only encode ASCII in two bytes, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Example: E0 80 80 fails the overlong check below, and ED A0 80 would encode the
        // surrogate U+D800.
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    // Stray continuation bytes (80..BF) and leads F5 and above end up here.
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len = valid_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

char32_t decode_utf8(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t len = valid_sequence_length(s, i);
    if (len == 0) {
        ++i;
        return 0xFFFD;
    }
    // Example: for C3 A9 the lead keeps 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    char32_t cp = (len == 2) ? (c & 0x1F) : (len == 3) ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    // Out-of-range values and surrogates cannot be encoded, so they are written as U+FFFD (EF BF
    // BD).
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string sanitize_utf8(std::string_view s) {
    // Valid text is copied unchanged, without decoding and re-encoding.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    while (i < s.size()) append_utf8(out, decode_utf8(s, i));
    return out;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        // Each invalid byte counts as one scalar, matching decode_utf8's one-byte advance.
        decode_utf8(s, i);
        ++n;
    }
    return n;
}

// Because n counts scalars, the result never splits a valid sequence; n = 0 gives 0.
size_t utf8_prefix_bytes(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        decode_utf8(s, i);
        --n;
    }
    return i;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string collapse_unicode_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // gap records white space seen since the last piece. A space is written only before a
    // following piece and only if output already exists, so leading and trailing runs vanish: "  a
    // \t b " gives "a b".
    bool gap = false;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = decode_utf8(s, i);
        if (is_unicode_whitespace(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        // An invalid byte decodes to U+FFFD and is written as that encoding; a genuine U+FFFD is
        // valid and is copied as it stands.
        if (c == 0xFFFD && valid_sequence_length(s, start) == 0)
            append_utf8(out, c);
        else
            out.append(s, start, i - start);
    }
    return out;
}

std::string_view trim_unicode_whitespace_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        // Decoding into j lets i move only past white space; the first other scalar stops the
        // scan.
        if (!is_unicode_whitespace(decode_utf8(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_unicode_whitespace_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last sequence (at most 4 bytes).
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // Example: for text ending in E2 80 AF (U+202F), start steps back to E2, the three bytes
        // decode exactly to end, and they are trimmed. A lone trailing C2 decodes as U+FFFD, which
        // is not white space, so trimming stops there.
        size_t j = start;
        char32_t c = decode_utf8(s, j);
        if (j != end) {  // not one whole sequence: treat the last byte alone
            start = end - 1;
            c = 0xFFFD;
        }
        if (!is_unicode_whitespace(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    return trim_unicode_whitespace_end(trim_unicode_whitespace_start(s));
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Sizes must match first. Bytes are compared with only A-Z folded, so non-ASCII bytes must be
    // identical.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace tarnwick
