// HTML fragments to chat text: plain string scans, not an HTML parser.
//
// All four are pure and total: any bytes are accepted. Characters are Unicode
// scalar values; a byte that is not part of valid UTF-8 counts as one
// character and comes out as U+FFFD, so every text returned is valid UTF-8
// and no multi-byte sequence is ever split. Time and memory are linear in the
// input, also for pages built to defeat the searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct Heading {
    std::string text;
    size_t start = 0;  // byte offset of the opening '<'
    size_t end = 0;    // byte offset just after the closing tag
    uint8_t level = 0; // 0 for a coloured block, 1..4 for h1..h4

    bool operator==(const Heading&) const = default;
};

// One line of plain text: tags dropped with nothing in their place, the
// fourteen known entities decoded, white space collapsed to single spaces.
std::string strip_html(std::string_view fragment);

// Like strip_html, but every tag separates words.
std::string html_to_text(std::string_view html);

// Coloured blocks (level 0, text of at most 60 characters) and h1..h4
// headings, ordered by start; tag names are matched ignoring ASCII case.
std::vector<Heading> extract_headings(std::string_view html);

// The text itself when it has at most max_chars characters; otherwise cut at
// the last ". " or space within the first max_chars characters and ended with
// "\u2026", at most max_chars + 1 characters in all.
std::string truncate_text(std::string_view text, uint64_t max_chars);

}  // namespace tarnwick
