// A literal, unoptimised transcription of the heading search, kept beside
// the tests and the fuzz target to check the real one against. It runs
// strip_html on every block's inner part, which is exact but costs the square
// of the body length on hostile pages; extract_headings must give the same
// records without that cost.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "text/html_text.h"

namespace tarnwick::reference {

inline std::vector<Heading> extract_headings(std::string_view html) {
    const std::string lower = ascii_lower(html);
    const std::string_view l(lower);
    std::vector<Heading> out;
    size_t pos = 0;
    for (;;) {
        size_t s = l.find("<div", pos);
        if (s == npos) break;
        size_t gt = l.find('>', s);
        if (gt == npos) break;
        size_t o = gt + 1;
        pos = o;
        if (l.substr(s, o - s).find("background-color") == npos) continue;
        size_t c = l.find("</div>", o);
        if (c == npos) continue;
        std::string_view inner = l.substr(o, c - o);
        if (inner.find("<h1") != npos || inner.find("<h2") != npos || inner.find("<h3") != npos ||
            inner.find("<h4") != npos)
            continue;
        std::string t = strip_html(html.substr(o, c - o));
        if (!t.empty() && utf8_length(t) <= 60) out.push_back({t, s, c + 6, 0});
    }
    const char* names[] = {"h1", "h2", "h3", "h4"};
    for (int n = 0; n < 4; ++n) {
        std::string open = std::string("<") + names[n];
        std::string close = std::string("</") + names[n] + ">";
        pos = 0;
        for (;;) {
            size_t s = l.find(open, pos);
            if (s == npos) break;
            size_t gt = l.find('>', s);
            if (gt == npos) break;
            size_t c = l.find(close, gt + 1);
            if (c == npos) break;
            std::string t = strip_html(html.substr(gt + 1, c - gt - 1));
            if (!t.empty()) out.push_back({t, s, c + close.size(), static_cast<uint8_t>(n + 1)});
            pos = c;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Heading& a, const Heading& b) { return a.start < b.start; });
    return out;
}

}  // namespace tarnwick::reference
