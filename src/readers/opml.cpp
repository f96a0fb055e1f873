/*
 * Reads an OPML subscription list by streaming it through xml::stream with an OutlineReader, and
 * writes one by building OPML 2.0 text directly. The stream first hands the root to root(), then
 * asks container() about each child of an open container, then calls element() once each such
 * child ends. read_opml checks the recorded root name only after the whole stream succeeds.
 */
#include "readers/opml.h"

#include <set>

#include "common/text.h"
#include "readers/xml.h"

namespace tarnwick {

namespace {

constexpr size_t kAttributeBytes = 64 * 1024;

class OutlineReader final : public xml::StreamReader {
public:
    void root(const xmlNode* n) override { root_ = std::string(xml::name(n)); }
    // Nested outlines (folders) count as containers, so each outline inside them still reaches
    // element() on its own. Any other child of the root, such as head, is passed to element()
    // whole and ignored there.
    bool container(const xmlNode* n) override {
        std::string_view name = xml::name(n);
        return name == "body" || name == "outline";
    }
    void element(const xmlNode* n) override {
        if (xml::name(n) != "outline") return;
        // One 64 KiB budget covers xmlUrl, title and text together; if it runs out, the outline is
        // dropped rather than kept truncated.
        xml::TextBudget budget(kAttributeBytes);
        std::string url;
        if (!xml::attribute(n, "xmlUrl", url, budget)) return;
        OpmlFeed feed{std::string(trim_unicode_whitespace(url)), {}};
        std::string title;
        if (!xml::attribute(n, "title", title, budget) || trim_unicode_whitespace(title).empty()) {
            // attribute() appends, so a blank title is cleared before text is read into the same
            // string.
            title.clear();
            xml::attribute(n, "text", title, budget);
        }
        feed.title = std::string(trim_unicode_whitespace(title));
        // seen_.insert fails on a repeated address, so the first outline with that URL wins.
        if (feed.url.empty() || budget.exhausted() || !seen_.insert(feed.url).second) return;
        found_.push_back(std::move(feed));
    }
    std::string root_;
    std::vector<OpmlFeed> found_;
    std::set<std::string, std::less<>> seen_;
};

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Written as character references so that attribute-value normalization does not turn them
        // into spaces when the file is read back.
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default:
            // Other control characters have no place in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
    return out;
}

}  // namespace

Result<std::vector<OpmlFeed>> read_opml(std::string_view bytes) {
    OutlineReader reader;
    TRY(xml::stream(bytes, reader));
    if (reader.root_ != "opml") return fail("not an OPML document (the root element is " + reader.root_ + ")");
    return std::move(reader.found_);
}

std::string write_opml(const std::vector<OpmlFeed>& feeds, std::string_view title) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n    <title>" +
                      xml_escape(sanitize_utf8(title)) + "</title>\n  </head>\n  <body>\n";
    for (const OpmlFeed& f : feeds) {
        std::string t = xml_escape(sanitize_utf8(f.title.empty() ? f.url : f.title));
        out += "    <outline type=\"rss\" text=\"" + t + "\" title=\"" + t + "\" xmlUrl=\"" +
               xml_escape(sanitize_utf8(f.url)) + "\"/>\n";
    }
    out += "  </body>\n</opml>\n";
    return out;
}

}  // namespace tarnwick
