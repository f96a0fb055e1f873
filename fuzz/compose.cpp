// Fuzzes the HTML-to-text operations and the message layout with arbitrary
// bytes and limits. Besides not crashing it checks what holds for every
// input: texts are valid UTF-8 (the conversions map invalid bytes to U+FFFD),
// collapsed texts are trimmed with single spaces, truncate_text stays within
// max_chars + 1 characters, headings are well-formed and agree with a literal
// transcription of the search, and a message is valid UTF-8 whenever its
// inputs are.
//
// Input layout: byte 0 flags, bytes 1..8 a limit, then fields separated by
// NUL bytes: body, title, section name, require, summary_after, exclude.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "oracles/headings.h"
#include "common/text.h"
#include "text/html_text.h"
#include "compose/message.h"

namespace {

using namespace tarnwick;
using tarnwick::fuzzing::check;

// One line of collapsed text: no white space but single inner spaces.
void check_collapsed(std::string_view s) {
    check(is_valid_utf8(s));
    size_t i = 0;
    char32_t prev = U' ';
    bool first = true;
    while (i < s.size()) {
        char32_t c = decode_utf8(s, i);
        if (is_unicode_whitespace(c)) {
            check(c == U' ' && !first && prev != U' ');
        }
        prev = c;
        first = false;
    }
    check(s.empty() || prev != U' ');
}

void check_truncate(std::string_view text, uint64_t max_chars) {
    std::string out = truncate_text(text, max_chars);
    check(is_valid_utf8(out));
    size_t len = utf8_length(out);
    if (utf8_length(text) <= max_chars) {
        check(out == sanitize_utf8(text));
    } else {
        check(max_chars == UINT64_MAX || len <= max_chars + 1);
        check(out.size() >= 3 && out.compare(out.size() - 3, 3, "\u2026") == 0);
    }
}

// A small limit most of the time, so cuts happen; any value sometimes.
uint64_t limit_from(const uint8_t* p, uint8_t flags) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if (flags & 0x80) return v;
    return v % 300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const uint8_t flags = data[0];
    const uint64_t limit = limit_from(data + 1, flags);
    std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);

    std::vector<std::string_view> fields;
    for (;;) {
        size_t nul = rest.find('\0');
        fields.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos || fields.size() == 6) break;
        rest.remove_prefix(nul + 1);
    }
    fields.resize(6);
    const std::string_view html = fields[0];

    std::string stripped = strip_html(html);
    check_collapsed(stripped);
    std::string text = html_to_text(html);
    check_collapsed(text);
    check_truncate(html, limit);
    check_truncate(text, limit);

    std::vector<Heading> headings = extract_headings(html);
    for (size_t k = 0; k < headings.size(); ++k) {
        const Heading& h = headings[k];
        check(!h.text.empty() && h.level <= 4 && h.start < h.end && h.end <= html.size());
        check_collapsed(h.text);
        if (h.level == 0) check(utf8_length(h.text) <= 60);
        if (k > 0) check(headings[k - 1].start <= h.start);
    }
    // The reference costs the square of the length on hostile bodies.
    if (html.size() <= 4096) check(headings == reference::extract_headings(html));

    Item item;
    if (flags & 0x01) item.title = std::string(fields[1]);
    if (flags & 0x02)
        item.content = std::string(html);
    else
        item.description = std::string(html);
    if (flags & 0x04) item.pub_date = "Mon, 01 Jan 2024 00:00:00 +0000";
    item.link = "https://example.com/x";

    Feed feed;
    if (flags & 0x08) feed.label = "L";
    if (flags & 0x10) feed.body_chars = limit;
    feed.expand_headlines = (flags & 0x20) != 0;
    if (flags & 0x40) {
        DigestSection section;
        section.name = std::string(fields[2]);
        if (!fields[3].empty()) section.require = std::string(fields[3]);
        if (!fields[4].empty()) section.summary_after = std::string(fields[4]);
        if (!fields[5].empty()) section.exclude.emplace_back(fields[5]);
        feed.digest_sections.push_back(section);
        feed.digest_sections.push_back(std::move(section));
        feed.digest_max_chars = limit * 3;
        feed.digest_item_chars = limit % 97;
    }
    std::string message = compose_message(item, feed);
    bool inputs_valid = true;
    for (std::string_view f : fields) inputs_valid = inputs_valid && is_valid_utf8(f);
    if (inputs_valid) check(is_valid_utf8(message));
    return 0;
}
