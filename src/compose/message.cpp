#include "compose/message.h"

#include <array>

#include "common/text.h"
#include "text/html_text.h"

namespace tarnwick {

namespace {


// Bodies of one entry: the text and its ASCII-lowered copy, which has the
// same byte offsets, for the case-insensitive tag searches.
struct Body {
    std::string_view html;
    std::string lower;
};

std::string_view body_html(const Item& item) {
    if (item.content) return *item.content;
    if (item.description) return *item.description;
    return {};
}

struct ItemTag {
    std::string_view open;
    std::string_view close;
    size_t min_chars;
};

// List items first; paragraphs only when no list item qualifies. Short
// paragraphs are mostly bylines and captions, hence their higher minimum.
constexpr std::array<ItemTag, 2> kItemTags{{{"<li", "</li>", 3}, {"<p", "</p>", 40}}};

// Items of a section without `require`, before exclusion.
std::vector<std::string> section_items(std::string_view html, std::string_view lower, uint64_t item_chars) {
    std::vector<std::string> items;
    for (const ItemTag& tag : kItemTags) {
        size_t pos = 0;
        for (;;) {
            size_t s = lower.find(tag.open, pos);
            if (s == npos) break;
            size_t gt = lower.find('>', s + tag.open.size());
            if (gt == npos) break;
            size_t c = lower.find(tag.close, gt + 1);
            if (c == npos) break;
            std::string t = strip_html(html.substr(gt + 1, c - gt - 1));
            if (utf8_length(t) >= tag.min_chars) items.push_back(truncate_text(t, item_chars));
            pos = c;
        }
        if (!items.empty()) break;
    }
    return items;
}

void add_section_items(const DigestSection& section, const Heading& heading, std::string_view html,
                       std::string_view lower, uint64_t item_chars, std::vector<std::string>& lines) {
    std::vector<std::string> items = section_items(html, lower, item_chars);
    bool heading_added = false;
    for (std::string& item : items) {
        if (contains_any_keyword(section.exclude, item)) continue;
        if (!heading_added) {
            lines.push_back("\n" + heading.text);
            heading_added = true;
        }
        lines.push_back("  \u2022 " + std::move(item));
    }
}

void add_sub_entries(const DigestSection& section, const std::vector<Heading>& headings, size_t found,
                     size_t section_end, const Body& body, uint64_t item_chars, std::vector<std::string>& lines) {
    const Heading& heading = headings[found];
    std::vector<size_t> subs;
    for (size_t k = found + 1; k < headings.size() && headings[k].start < section_end; ++k)
        if (headings[k].level > heading.level) subs.push_back(k);

    for (size_t n = 0; n < subs.size(); ++n) {
        const Heading& sub = headings[subs[n]];
        size_t end = n + 1 < subs.size() ? headings[subs[n + 1]].start : section_end;
        std::string_view html = body.html.substr(sub.start, end - sub.start);
        if (html.find(*section.require) == npos) continue;
        if (contains_any_keyword(section.exclude, sub.text)) continue;
        lines.push_back("\n" + sub.text);
        if (!section.summary_after) continue;
        size_t marker = html.find(*section.summary_after);
        if (marker == npos) continue;
        size_t from = marker + section.summary_after->size();
        std::string_view lower = std::string_view(body.lower).substr(sub.start + from, end - sub.start - from);
        size_t stop = lower.find("</p>");
        std::string t = strip_html(html.substr(from, stop == npos ? npos : stop));
        if (!t.empty()) lines.push_back("  " + truncate_text(t, item_chars));
    }
}

// Appends the digest lines that fit the budget; count is the number of
// characters of the message so far.
void append_digest(std::string& message, size_t count, const Body& body, const Feed& feed) {
    const std::vector<Heading> headings = extract_headings(body.html);
    std::vector<std::string> heading_lower;
    heading_lower.reserve(headings.size());
    for (const Heading& h : headings) heading_lower.push_back(ascii_lower(h.text));

    std::vector<std::string> lines;
    for (const DigestSection& section : feed.digest_sections) {
        const std::string name = ascii_lower(section.name);
        size_t found = 0;
        while (found < headings.size() && heading_lower[found].find(name) == npos) ++found;
        if (found == headings.size()) continue;
        const Heading& heading = headings[found];

        size_t end = body.html.size();
        for (size_t k = found + 1; k < headings.size(); ++k) {
            if (headings[k].level <= heading.level) {
                end = headings[k].start;
                break;
            }
        }
        // A closing heading that starts inside the found one (nested coloured
        // blocks, a heading tag within a heading) leaves no section between
        // them: the section renders nothing rather than text from elsewhere.
        if (end < heading.end) continue;

        if (section.require) {
            add_sub_entries(section, headings, found, end, body, feed.digest_item_chars, lines);
        } else {
            add_section_items(section, heading, body.html.substr(heading.end, end - heading.end),
                              std::string_view(body.lower).substr(heading.end, end - heading.end),
                              feed.digest_item_chars, lines);
        }
    }

    // The running count includes the line feed that starts a heading line
    // but not the one put before every line.
    uint64_t used = count;
    for (const std::string& line : lines) {
        uint64_t chars = utf8_length(line);
        if (used > feed.digest_max_chars || chars > feed.digest_max_chars - used) {
            message += "\n\u2026";
            return;
        }
        message += '\n';
        message += line;
        used += chars;
    }
}

constexpr size_t kMaxHeadlines = 12;
constexpr size_t kMaxHeadlineChars = 200;

void append_headlines(std::string& message, const Body& body) {
    std::string_view lower = body.lower;
    size_t ul = lower.find("<ul");
    size_t ol = lower.find("<ol");
    size_t start = std::min(ul, ol);
    if (start == npos) return;
    size_t end = lower.find("</ul>", start);
    if (end == npos) end = lower.find("</ol>", start);
    if (end == npos) end = lower.size();
    std::string_view list = lower.substr(start, end - start);
    std::string_view html = body.html.substr(start, end - start);

    size_t kept = 0;
    size_t pos = 0;
    while (kept < kMaxHeadlines) {
        size_t s = list.find("<li", pos);
        if (s == npos) break;
        size_t gt = list.find('>', s + 3);
        if (gt == npos) break;
        size_t c = list.find("</li>", gt + 1);
        bool last = c == npos;
        if (last) c = list.size();
        std::string t = strip_html(html.substr(gt + 1, c - gt - 1));
        if (!t.empty() && utf8_length(t) <= kMaxHeadlineChars) {
            message += "\n\u2022 ";
            message += t;
            ++kept;
        }
        if (last) break;
        pos = c + 1;
    }
}

// The pieces of a message in the order they are written, kept apart so
// that an over-long message can be cut where it loses least.
struct MessageParts {
    std::string before_title;  // "[label] *"
    std::string title;
    std::string after_title;   // "*", then the date line
    std::string middle;        // body, digest or headlines
    std::string link;          // "\n{link}", or empty
};

constexpr std::string_view kCutMark = "\u2026";

// s cut to at most max_bytes bytes, never inside a UTF-8 sequence.
std::string_view cut_bytes(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t k = max_bytes;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    return s.substr(0, k);
}

// part cut so that it takes at most room bytes with the cut mark, or false
// when not even the mark fits.
bool cut_to(std::string& part, size_t room) {
    if (room < kCutMark.size()) return false;
    std::string cut(cut_bytes(part, room - kCutMark.size()));
    cut += kCutMark;
    part = std::move(cut);
    return true;
}

// Google Chat refuses a longer text outright, and a refused entry would be
// tried again on every pass. The middle goes first, then the title; the
// link line is never cut, since it is what leads to the whole entry.
std::string fit_message(MessageParts p, size_t limit) {
    auto total = [&] {
        return p.before_title.size() + p.title.size() + p.after_title.size() + p.middle.size() + p.link.size();
    };
    if (total() > limit) {
        size_t rest = total() - p.middle.size();
        // The middle starts with its line feed; keep at least that before the mark.
        if (p.middle.empty() || rest >= limit || !cut_to(p.middle, limit - rest) || p.middle == kCutMark)
            p.middle.clear();
    }
    if (total() > limit) {
        size_t rest = total() - p.title.size();
        if (rest >= limit || !cut_to(p.title, limit - rest)) p.title.clear();
    }
    if (total() > limit) {
        // Only an absurd label or date is left to blame: cut what stands
        // before the link as one text.
        std::string head = p.before_title + p.title + p.after_title;
        if (p.link.size() >= limit || !cut_to(head, limit - p.link.size())) head.clear();
        return head + p.link;
    }
    return p.before_title + p.title + p.after_title + p.middle + p.link;
}

}  // namespace

std::string compose_message(const Item& item, const Feed& feed) {
    // A title may carry line breaks, which would break the first line's
    // bold markup; in that line it is one run of words.
    const std::string title = item.title ? collapse_unicode_whitespace(*item.title) : std::string("(untitled)");
    MessageParts parts;
    if (feed.label) {
        parts.before_title += '[';
        parts.before_title += *feed.label;
        parts.before_title += "] ";
    }
    parts.before_title += '*';
    parts.title = title;
    parts.after_title = "*";

    // The date line is one line too: a line break inside the date would
    // start a line of its own.
    if (item.pub_date) {
        parts.after_title += '\n';
        parts.after_title += collapse_unicode_whitespace(*item.pub_date);
    }

    const std::string_view html = body_html(item);
    if (feed.body_chars) {
        std::string text = html_to_text(html);
        if (!text.empty()) {
            parts.middle += '\n';
            parts.middle += truncate_text(text, *feed.body_chars);
        }
    }

    const size_t count = utf8_length(parts.before_title) + utf8_length(parts.title) +
                         utf8_length(parts.after_title) + utf8_length(parts.middle);
    if (!feed.digest_sections.empty()) {
        append_digest(parts.middle, count, Body{html, ascii_lower(html)}, feed);
    } else if (feed.expand_headlines) {
        append_headlines(parts.middle, Body{html, ascii_lower(html)});
    }

    if (item.link) {
        parts.link += '\n';
        parts.link += *item.link;
    }
    return fit_message(std::move(parts), kMaxMessageBytes);
}

bool contains_any_keyword(const std::vector<std::string>& keywords, std::string_view text) {
    std::string lower;
    bool lowered = false;
    for (const std::string& keyword : keywords) {
        std::string_view k = trim_unicode_whitespace(keyword);
        if (k.empty()) continue;
        if (!lowered) {
            lower = ascii_lower(text);
            lowered = true;
        }
        if (lower.find(ascii_lower(k)) != npos) return true;
    }
    return false;
}

}  // namespace tarnwick
