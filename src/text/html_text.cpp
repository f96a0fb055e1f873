#include "text/html_text.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/text.h"
#include "text/rising_search.h"

namespace tarnwick {

namespace {


struct EntityRow {
    std::string_view entity;
    std::string_view text;  // UTF-8
    char32_t ch;            // the same character, for the block scanner below
};

// Applied in this order, one whole pass per row. "&amp;" runs second, so an
// escaped entity such as "&amp;lt;" decodes completely while "&amp;nbsp;"
// stays "&nbsp;".
constexpr std::array<EntityRow, 14> kEntities{{
    {"&nbsp;", " ", U' '},
    {"&amp;", "&", U'&'},
    {"&lt;", "<", U'<'},
    {"&gt;", ">", U'>'},
    {"&quot;", "\"", U'"'},
    {"&#39;", "'", U'\''},
    {"&#8217;", "\u2019", U'\u2019'},
    {"&#8216;", "\u2018", U'\u2018'},
    {"&hellip;", "\u2026", U'\u2026'},
    {"&#x27;", "'", U'\''},
    {"&#x2019;", "\u2019", U'\u2019'},
    {"&#x201c;", "\u201C", U'\u201C'},
    {"&#x201d;", "\u201D", U'\u201D'},
    {"&#x2014;", "\u2014", U'\u2014'},
}};

// The block scanner below decodes a group of blocks in one token scan
// instead of fourteen passes; these are the facts about the table that make
// the two agree. A row that breaks one fails the build here.
constexpr bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Starts with '&', ends with ';', and has neither inside: a match then ends
// at the first ';' after its '&', so matches of different rows never overlap.
constexpr bool is_well_formed_entity(std::string_view e) {
    if (e.size() < 3 || e.front() != '&' || e.back() != ';' || !is_ascii(e)) return false;
    return e.substr(1, e.size() - 2).find_first_of("&;") == std::string_view::npos;
}

constexpr bool all_well_formed_and_distinct() {
    for (size_t r = 0; r < kEntities.size(); ++r) {
        if (!is_well_formed_entity(kEntities[r].entity)) return false;
        for (size_t o = r + 1; o < kEntities.size(); ++o)
            if (kEntities[r].entity == kEntities[o].entity) return false;
    }
    return true;
}

// No decoded character but the '&' of "&amp;" can take part in a later
// match: every other row's text shares no byte with any entity.
constexpr bool only_amp_output_can_match_again() {
    for (size_t r = 0; r < kEntities.size(); ++r) {
        if (r == 1) continue;
        for (const EntityRow& other : kEntities)
            if (kEntities[r].text.find_first_of(other.entity) != std::string_view::npos) return false;
    }
    return true;
}

constexpr bool texts_match_characters() {
    for (const EntityRow& row : kEntities) {
        char32_t c = row.ch;
        char buf[4] = {};
        size_t n = 0;
        if (c < 0x80) {
            buf[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (c >> 6));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (c >> 12));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return false;  // the table holds no character beyond the BMP
        }
        if (row.text != std::string_view(buf, n)) return false;
    }
    return true;
}

static_assert(all_well_formed_and_distinct(), "entities: ASCII, '&' first, ';' last, neither inside, no repeats");
static_assert(kEntities[0].entity == "&nbsp;" && kEntities[1].entity == "&amp;" && kEntities[1].text == "&",
              "the token scan tries \"&nbsp;\" first and \"&amp;\" second, followed by any later row");
static_assert(only_amp_output_can_match_again(), "a decoded character other than '&' must not form an entity");
static_assert(texts_match_characters(), "each row's character is its text");

// Step 1 of both conversions: drop tags. Characters are decoded as they are
// walked, so an invalid byte becomes U+FFFD here and the output is always
// valid UTF-8, whatever the input.
template <bool kSpaceForTag>
std::string drop_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool inside = false;
    size_t i = 0;
    while (i < html.size()) {
        unsigned char b = static_cast<unsigned char>(html[i]);
        if (b < 0x80) {
            ++i;
            if (b == '<') {
                inside = true;
                if constexpr (kSpaceForTag) out += ' ';
            } else if (b == '>') {
                inside = false;
            } else if (!inside) {
                out += static_cast<char>(b);
            }
            continue;
        }
        char32_t c = decode_utf8(html, i);
        if (!inside) append_utf8(out, c);
    }
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t p = s.find(from);
    if (p == npos) return;
    std::string out;
    out.reserve(s.size());
    size_t last = 0;
    while (p != npos) {
        out.append(s, last, p - last);
        out += to;
        last = p + from.size();
        p = s.find(from, last);
    }
    out.append(s, last, npos);
    s = std::move(out);
}

void decode_entities(std::string& s) {
    if (s.find('&') == npos) return;
    for (const auto& row : kEntities) replace_all(s, row.entity, row.text);
}

std::string entities_and_whitespace(std::string text) {
    decode_entities(text);
    return collapse_unicode_whitespace(text);
}

// ---- coloured blocks ----
//
// Every coloured block is scanned from just after its opening tag to the
// first "</div>" after it, so blocks opened one after another before any
// "</div>" (nested, or simply unclosed) all share that closing tag and their
// inner parts overlap. Running strip_html on each of them would cost the
// square of the body length on a page of many such openings. Instead one
// group of blocks sharing a closing tag is converted once, and each block's
// text is read off the shared result as a suffix. Three facts make this exact:
//  - each inner part starts right after a '>', where the tag walk is outside
//    any tag, so dropping tags from a block's inner part gives a suffix of
//    the group's tag-free text;
//  - every entity row starts with '&' and contains no other '&' or ';', and
//    "&amp;" is the only row whose output ('&') can start another match
//    (the static_asserts under the entity table hold the table to this), so
//    the fourteen passes act like one left-to-right scan in which each '&'
//    starts a token ("&nbsp;", "&amp;" optionally followed by the rest of a
//    row after it, or a row) and every other character stands alone; a
//    suffix's scan therefore joins the group's scan at the group's first
//    token boundary at or after the suffix start (at most 11 characters in);
//  - collapsing white space of a concatenation only needs to know whether
//    the seam falls inside a word.

bool is_ws(char32_t c) { return is_unicode_whitespace(c); }

bool matches_at(std::u32string_view g, size_t i, std::string_view lit) {
    if (g.size() - i < lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (g[i + k] != static_cast<char32_t>(static_cast<unsigned char>(lit[k]))) return false;
    return true;
}

// Decodes the token at g[i] into d; returns the index after it.
size_t decode_token(std::u32string_view g, size_t i, std::u32string& d) {
    if (g[i] != U'&') {
        d.push_back(g[i]);
        return i + 1;
    }
    if (matches_at(g, i, kEntities[0].entity)) {
        d.push_back(kEntities[0].ch);
        return i + kEntities[0].entity.size();
    }
    size_t amp = 0;  // the "&amp;" pass leaves an '&' that the later rows see
    if (matches_at(g, i, kEntities[1].entity)) amp = kEntities[1].entity.size() - 1;
    for (size_t r = 2; r < kEntities.size(); ++r) {
        std::string_view rest = kEntities[r].entity.substr(1);
        if (matches_at(g, i + 1 + amp, rest)) {
            d.push_back(kEntities[r].ch);
            return i + 1 + amp + rest.size();
        }
    }
    d.push_back(U'&');
    return i + 1 + amp;
}

void append_collapsed(std::u32string& out, bool& gap, char32_t c) {
    if (is_ws(c)) {
        gap = true;
        return;
    }
    if (gap && !out.empty()) out.push_back(U' ');
    gap = false;
    out.push_back(c);
}

// The group's tag-free text, and where each block's part of it begins.
struct TagFreeText {
    std::u32string chars;
    std::vector<size_t> first;  // per block
};

// Pass 1: drops the tags of html[opens[0], close) as strip_html does.
TagFreeText tag_free_text(std::string_view html, const std::vector<size_t>& opens, size_t close) {
    const size_t n = opens.size();
    TagFreeText t;
    t.chars.reserve(close - opens[0]);
    t.first.resize(n);
    std::string_view span = html.substr(0, close);
    size_t j = 0;
    bool inside = false;
    size_t i = opens[0];
    while (i < span.size()) {
        while (j < n && opens[j] <= i) t.first[j++] = t.chars.size();
        char32_t c = decode_utf8(span, i);
        if (c == U'<')
            inside = true;
        else if (c == U'>')
            inside = false;
        else if (!inside)
            t.chars.push_back(c);
    }
    while (j < n) t.first[j++] = t.chars.size();
    return t;
}

// The group's decoded text. Each block joins it at the first token
// boundary at or after its start (sync, in the tag-free text), at decoded
// offset joined.
struct DecodedText {
    std::u32string chars;
    std::vector<size_t> sync;
    std::vector<size_t> joined;
};

// Pass 2: decodes the entities of the tag-free text as one token scan.
DecodedText decode_group(const TagFreeText& t) {
    const size_t n = t.first.size();
    const std::u32string& g = t.chars;
    DecodedText d;
    d.chars.reserve(g.size());
    d.sync.resize(n);
    d.joined.resize(n);
    size_t k = 0;
    size_t gi = 0;
    for (;;) {
        while (k < n && t.first[k] <= gi) {
            d.sync[k] = gi;
            d.joined[k] = d.chars.size();
            ++k;
        }
        if (gi >= g.size()) break;
        gi = decode_token(g, gi, d.chars);
    }
    return d;
}

// Pass 3: each block's collapsed text, when it has 1 to max_chars
// characters (else the empty text). The decoded text is walked backwards,
// keeping the collapsed text of the suffix (reversed) while it is short
// enough to matter. Prepending never shortens a collapsed text, so once it
// is too long every block further out is too.
std::vector<std::string> collapsed_block_texts(const TagFreeText& t, const DecodedText& d, size_t max_chars) {
    const size_t n = t.first.size();
    const std::u32string& g = t.chars;
    std::vector<std::string> texts(n);
    std::u32string suffix_rev;
    bool suffix_gap = false;
    size_t di = d.chars.size();
    std::u32string suffix, text;
    for (size_t q = n; q-- > 0;) {
        while (di > d.joined[q]) {
            --di;
            char32_t c = d.chars[di];
            if (is_ws(c)) {
                suffix_gap = true;
                continue;
            }
            if (suffix_gap && !suffix_rev.empty()) suffix_rev.push_back(U' ');
            suffix_gap = false;
            suffix_rev.push_back(c);
            if (suffix_rev.size() > max_chars) return texts;
        }
        // Characters before the join point are plain characters (a token
        // would have started a boundary), so they collapse as they are.
        text.clear();
        bool gap = false;
        for (size_t p = t.first[q]; p < d.sync[q]; ++p) append_collapsed(text, gap, g[p]);
        if (!suffix_rev.empty()) {
            bool seam_in_word =
                d.sync[q] > t.first[q] && !is_ws(g[d.sync[q] - 1]) && !is_ws(d.chars[d.joined[q]]);
            if (!text.empty() && !seam_in_word) text.push_back(U' ');
            suffix.assign(suffix_rev.rbegin(), suffix_rev.rend());
            text += suffix;
        }
        if (text.empty() || text.size() > max_chars) continue;
        std::string& out = texts[q];
        for (char32_t c : text) append_utf8(out, c);
    }
    return texts;
}

// For each open offset (ascending, each just after a '>', all below close):
// strip_html of html[open, close) when it has 1 to max_chars characters,
// else the empty text.
std::vector<std::string> block_texts(std::string_view html, const std::vector<size_t>& opens, size_t close,
                                     size_t max_chars) {
    const TagFreeText tag_free = tag_free_text(html, opens, close);
    const DecodedText decoded = decode_group(tag_free);
    return collapsed_block_texts(tag_free, decoded, max_chars);
}

// First "<h1".."<h4" at or after from in a lowered text.
size_t find_heading_open(std::string_view lower, size_t from) {
    for (size_t p = lower.find("<h", from); p != npos; p = lower.find("<h", p + 1))
        if (p + 2 < lower.size() && lower[p + 2] >= '1' && lower[p + 2] <= '4') return p;
    return npos;
}

constexpr size_t kBlockMaxChars = 60;

void coloured_blocks(std::string_view html, std::string_view lower, std::vector<Heading>& out) {
    struct Block {
        size_t start, open, close;
    };
    std::vector<Block> blocks;
    auto closing = rising_substring_search(lower, "</div>");
    RisingSearch heading([lower](size_t from) { return find_heading_open(lower, from); });
    size_t pos = 0;
    for (;;) {
        size_t s = lower.find("<div", pos);
        if (s == npos) break;
        size_t gt = lower.find('>', s);
        if (gt == npos) break;
        size_t o = gt + 1;
        pos = o;
        if (lower.substr(s, o - s).find("background-color") == npos) continue;
        size_t c = closing.at_or_after(o);
        if (c == npos) continue;
        // An "<hN" that starts before c lies wholly inside: c holds a '<'.
        if (heading.at_or_after(o) < c) continue;
        blocks.push_back({s, o, c});
    }

    // Blocks come in rising order of open, hence of close: groups that share
    // a closing tag are runs.
    std::vector<size_t> opens;
    for (size_t b = 0; b < blocks.size();) {
        size_t e = b;
        opens.clear();
        while (e < blocks.size() && blocks[e].close == blocks[b].close) opens.push_back(blocks[e++].open);
        std::vector<std::string> texts = block_texts(html, opens, blocks[b].close, kBlockMaxChars);
        for (size_t q = b; q < e; ++q) {
            if (texts[q - b].empty()) continue;
            out.push_back({std::move(texts[q - b]), blocks[q].start, blocks[q].close + 6, 0});
        }
        b = e;
    }
}

void heading_tags(std::string_view html, std::string_view lower, std::vector<Heading>& out) {
    static constexpr std::array<std::string_view, 4> kOpen{"<h1", "<h2", "<h3", "<h4"};
    static constexpr std::array<std::string_view, 4> kClose{"</h1>", "</h2>", "</h3>", "</h4>"};
    for (size_t n = 0; n < kOpen.size(); ++n) {
        size_t pos = 0;
        for (;;) {
            size_t s = lower.find(kOpen[n], pos);
            if (s == npos) break;
            size_t gt = lower.find('>', s);
            if (gt == npos) break;
            size_t o = gt + 1;
            size_t c = lower.find(kClose[n], o);
            if (c == npos) break;
            std::string t = strip_html(html.substr(o, c - o));
            if (!t.empty())
                out.push_back({std::move(t), s, c + kClose[n].size(), static_cast<uint8_t>(n + 1)});
            pos = c;
        }
    }
}

}  // namespace

std::string strip_html(std::string_view fragment) {
    return entities_and_whitespace(drop_tags<false>(fragment));
}

std::string html_to_text(std::string_view html) {
    // Tags became spaces and '>' is gone, so no tag is left for strip_html's
    // own walk to drop: only entities and white space remain to do.
    return entities_and_whitespace(drop_tags<true>(html));
}

std::vector<Heading> extract_headings(std::string_view html) {
    std::string lower = ascii_lower(html);
    std::vector<Heading> out;
    coloured_blocks(html, lower, out);
    heading_tags(html, lower, out);
    std::stable_sort(out.begin(), out.end(), [](const Heading& a, const Heading& b) { return a.start < b.start; });
    return out;
}

std::string truncate_text(std::string_view text, uint64_t max_chars) {
    std::string clean = sanitize_utf8(text);
    const size_t limit = max_chars > std::numeric_limits<size_t>::max()
                             ? std::numeric_limits<size_t>::max()
                             : static_cast<size_t>(max_chars);
    size_t head_bytes = utf8_prefix_bytes(clean, limit);
    if (head_bytes == clean.size()) return clean;
    std::string_view head(clean.data(), head_bytes);
    size_t cut = head.size();
    if (size_t stop = head.rfind(". "); stop != npos)
        cut = stop + 1;
    else if (size_t space = head.rfind(' '); space != npos)
        cut = space;
    std::string out(trim_unicode_whitespace_end(head.substr(0, cut)));
    out += "\u2026";
    return out;
}

}  // namespace tarnwick
