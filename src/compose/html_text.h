// HTML fragments to chat text: plain string scans, not an HTML parser.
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

std::string strip_html(std::string_view fragment);
std::string html_to_text(std::string_view html);
std::vector<Heading> extract_headings(std::string_view html);
std::string truncate_text(std::string_view text, uint64_t max_chars);

}  // namespace tarnwick
