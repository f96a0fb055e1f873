/*
 * Turns a feed body into a Channel. parse_feed parses the bytes once per attempt with the XML
 * reader and tries read_rss on the tree; if that fails, it tries read_atom and then
 * atom_to_channel. If both fail and the body is valid UTF-8, repair_ampersands escapes bare
 * ampersands and the whole attempt runs once more. The readers walk element children with
 * first_element/next_element and match elements by namespace URI and local name, falling back to
 * the usual prefixed name when a prefix was never declared. One Reader per document carries a
 * single TextBudget through every text and attribute read, and its final check fails the document
 * if that budget ran out.
 */
#include "retrieval/feed_parser.h"

#include <array>

#include "common/log.h"
#include "common/text.h"
#include "retrieval/xml.h"

namespace tarnwick {

namespace {

constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kContentNs = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kAtomNs = "http://www.w3.org/2005/Atom";
constexpr std::string_view kAtom03Ns = "http://purl.org/atom/ns#";
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";

// Namespaces that RSS documents put their own elements in under a prefix:
// RSS 1.0, the two homes of RSS 0.90, and the URIs UserLand gave RSS 2.0.
constexpr std::array<std::string_view, 6> kRssNamespaces = {
    "http://purl.org/rss/1.0/",
    "http://my.netscape.com/rdf/simple/0.9/",
    "http://channel.netscape.com/rdf/simple/0.9/",
    "http://backend.userland.com/rss2",
    "http://backend.userland.com/rss",
    "http://blogs.law.harvard.edu/tech/rss",
};

// Expansion of entities the document declares itself may produce at most
// this much text in all (libxml2 already refuses exponential declarations;
// this bounds what is left).
constexpr size_t kEntityTextAllowance = size_t{4} << 20;

// RSS's own elements: without namespace (RSS 0.9x/2.0), in whatever
// default namespace the document declares (RSS 1.0, 0.90 and the various
// UserLand URIs), or under a prefix bound to an RSS namespace. Unprefixed
// elements of Atom or XHTML are extensions, not RSS.
bool is_rss_element(const xmlNode* n, std::string_view local) {
    // The local name is tested first, so a mismatch rejects without looking at namespaces. No
    // namespace means RSS 0.9x/2.0. An unprefixed (default) namespace is accepted unless it is
    // Atom or XHTML, so an unprefixed Atom link inside an RSS item is not taken for the RSS link.
    // A prefixed element counts only when its URI is one of kRssNamespaces.
    if (xml::name(n) != local) return false;
    if (!n->ns) return true;
    std::string_view uri = xml::ns_uri(n);
    if (!n->ns->prefix) return uri != kAtomNs && uri != kXhtmlNs;
    for (auto ns : kRssNamespaces)
        if (uri == ns) return true;
    return false;
}

// An element written prefix:local whose prefix was never declared keeps
// that whole name and no namespace; the readers accept the usual prefix.
bool is_element(const xmlNode* n, std::string_view ns_uri, std::string_view local, std::string_view usual_qname) {
    // With a namespace, both URI and local name must match. Without one (the undeclared-prefix
    // case), the whole written name is compared, e.g. content:encoded with no xmlns:content
    // declaration matches "content:encoded".
    if (n->ns) return xml::ns_uri(n) == ns_uri && xml::name(n) == local;
    return xml::name(n) == usual_qname;
}

bool is_atom_element(const xmlNode* n, std::string_view local) {
    return n->ns && xml::name(n) == local && xml::ns_uri(n) == kAtomNs;
}

// Element children of parent that pass the test: the item and entry lists
// are sized once, since growing large vectors step by step costs more than
// reading the entries.
template <class Test>
size_t count_children(const xmlNode* parent, Test&& test) {
    // Walks the children once before they are read, so read_rss and read_atom can reserve exactly
    // the number of matching elements.
    size_t n = 0;
    for (const xmlNode* c = xml::first_element(parent); c; c = xml::next_element(c))
        if (test(c)) ++n;
    return n;
}

// Holds the one TextBudget shared by every text and attribute read of a document, so the 4 MiB
// allowance covers the whole feed rather than each element. Use one Reader per document and call
// check() after the last read.
class Reader {
public:
    Reader() : budget_(kEntityTextAllowance) {}

    std::string text(const xmlNode* n) {
        std::string out;
        xml::append_text(n, out, budget_);
        return out;
    }
    std::optional<std::string> attribute(const xmlNode* n, const char* name) {
        std::string out;
        if (!xml::attribute(n, name, out, budget_)) return std::nullopt;
        return out;
    }
    // Keeps the first occurrence: a second title in the same item is neither read nor charged to
    // the budget.
    void set_first(std::optional<std::string>& field, const xmlNode* n) {
        if (!field) field = text(n);
    }
    // Reads go on after the budget runs out; only this final check turns exhaustion into a failure
    // of the whole document.
    Result<void> check() const {
        if (budget_.exhausted()) return fail("entity references expand to too much text");
        return {};
    }

private:
    xml::TextBudget budget_;
};

// Every field but categories keeps its first occurrence, while each category is collected with its
// domain attribute when present. Children matching no test, unprefixed Atom or XHTML elements
// included, are skipped.
Item read_rss_item(const xmlNode* item, Reader& r) {
    Item out;
    for (const xmlNode* c = xml::first_element(item); c; c = xml::next_element(c)) {
        if (is_rss_element(c, "title")) {
            r.set_first(out.title, c);
        } else if (is_rss_element(c, "link")) {
            r.set_first(out.link, c);
        } else if (is_rss_element(c, "description")) {
            r.set_first(out.description, c);
        } else if (is_rss_element(c, "guid")) {
            r.set_first(out.guid, c);
        } else if (is_rss_element(c, "pubDate")) {
            r.set_first(out.pub_date, c);
        } else if (is_rss_element(c, "category")) {
            out.categories.push_back(Category{r.text(c), r.attribute(c, "domain")});
        } else if (is_element(c, kContentNs, "encoded", "content:encoded")) {
            r.set_first(out.content, c);
        }
    }
    return out;
}

// Only the channel's first title and first link are taken; item children match neither test and
// are left to read_rss.
void read_rss_channel_head(const xmlNode* channel, Channel& out, Reader& r) {
    bool have_title = false, have_link = false;
    for (const xmlNode* c = xml::first_element(channel); c; c = xml::next_element(c)) {
        if (!have_title && is_rss_element(c, "title")) {
            out.title = r.text(c);
            have_title = true;
        } else if (!have_link && is_rss_element(c, "link")) {
            out.link = r.text(c);
            have_link = true;
        }
    }
}

// type="xhtml" keeps the markup by serializing the children. Any other type, or none, gives the
// text content, so an escaped "&lt;b&gt;" in a type="html" title comes back as "<b>".
std::string atom_text_value(const xmlNode* n, Reader& r) {
    auto type = r.attribute(n, "type");
    if (type && *type == "xhtml") return xml::inner_xml(n);
    return r.text(n);
}

// The message carries the 1-based entry number and the sanitized text, e.g. "entry 3: `updated` is
// not a date: yesterday".
Result<DateTime> atom_date(const xmlNode* n, std::string_view element, size_t entry_number, Reader& r) {
    std::string text = r.text(n);
    if (auto dt = parse_atom_date(text)) return *dt;
    return fail("entry " + std::to_string(entry_number) + ": `" + std::string(element) +
                "` is not a date: " + sanitize_utf8(text));
}

Result<AtomEntry> read_atom_entry(const xmlNode* entry, size_t number, Reader& r) {
    AtomEntry out;
    bool have_updated = false;
    for (const xmlNode* c = xml::first_element(entry); c; c = xml::next_element(c)) {
        // Only Atom-namespace children count; elements in other namespaces and elements with no
        // namespace are skipped.
        if (!c->ns || xml::ns_uri(c) != kAtomNs) continue;
        std::string_view n = xml::name(c);
        if (n == "title") {
            if (!out.title) out.title = atom_text_value(c, r);
        } else if (n == "id") {
            r.set_first(out.id, c);
        } else if (n == "link") {
            // A link without href is dropped. A missing rel becomes "alternate", so
            // atom_to_channel prefers such a link.
            auto href = r.attribute(c, "href");
            if (!href) continue;
            auto rel = r.attribute(c, "rel");
            out.links.push_back(AtomLink{std::move(*href), rel ? std::move(*rel) : std::string("alternate")});
        } else if (n == "published") {
            // Every published and updated element is parsed, not only the first, so an unreadable
            // later date fails the entry even though the first one is kept.
            DateTime dt = TRY(atom_date(c, n, number, r));
            if (!out.published) out.published = dt;
        } else if (n == "updated") {
            DateTime dt = TRY(atom_date(c, n, number, r));
            // updated is a plain DateTime defaulting to the epoch, so have_updated, not the field,
            // records that the first one was taken.
            if (!have_updated) out.updated = dt;
            have_updated = true;
        }
    }
    return out;
}

}  // namespace

Result<Channel> read_rss(const xmlDoc& doc) {
    const xmlNode* root = xmlDocGetRootElement(&doc);
    if (!root) return fail("document has no root element");
    Reader r;
    Channel out;
    // A root without channel is read as a feed with nothing in it yet.
    const bool rss = is_rss_element(root, "rss");
    if (rss || is_element(root, kRdfNs, "RDF", "rdf:RDF")) {
        const xmlNode* channel = xml::first_element(root);
        while (channel && !is_rss_element(channel, "channel")) channel = xml::next_element(channel);
        if (channel) read_rss_channel_head(channel, out, r);
        // RSS 0.9x/2.0: items inside the channel; RSS 0.90/1.0: beside it.
        const xmlNode* parent = rss ? channel : root;
        auto is_item = [](const xmlNode* c) { return is_rss_element(c, "item"); };
        out.items.reserve(count_children(parent, is_item));
        for (const xmlNode* c = xml::first_element(parent); c; c = xml::next_element(c))
            if (is_item(c)) out.items.push_back(read_rss_item(c, r));
    } else {
        return fail("expected root element `rss` or `rdf:RDF`, found `" + xml::qualified_name(root) + "`");
    }
    TRY(r.check());
    return out;
}

Result<AtomFeed> read_atom(const xmlDoc& doc) {
    const xmlNode* root = xmlDocGetRootElement(&doc);
    if (!root) return fail("document has no root element");
    // There are three distinct failures: a feed root in the Atom 0.3 namespace, a feed root in any
    // other or no namespace, and any other root name. Each message names the root with its prefix
    // as written.
    if (!is_atom_element(root, "feed")) {
        if (xml::name(root) == "feed" && xml::ns_uri(root) == kAtom03Ns)
            return fail("root element `" + xml::qualified_name(root) + "` is Atom 0.3 (namespace " +
                        std::string(kAtom03Ns) + "), which is not supported; expected Atom 1.0");
        if (xml::name(root) == "feed")
            return fail("root element `" + xml::qualified_name(root) + "` is not in the Atom namespace " +
                        std::string(kAtomNs) + " (namespace: `" + sanitize_utf8(xml::ns_uri(root)) + "`)");
        return fail("expected root element `feed`, found `" + xml::qualified_name(root) + "`");
    }
    Reader r;
    AtomFeed out;
    out.entries.reserve(count_children(root, [](const xmlNode* c) { return is_atom_element(c, "entry"); }));
    bool have_title = false;
    for (const xmlNode* c = xml::first_element(root); c; c = xml::next_element(c)) {
        if (!have_title && is_atom_element(c, "title")) {
            out.title = atom_text_value(c, r);
            have_title = true;
        } else if (is_atom_element(c, "entry")) {
            // The entry's 1-based position numbers it in date errors, and TRY lets one bad date
            // fail the whole feed.
            out.entries.push_back(TRY(read_atom_entry(c, out.entries.size() + 1, r)));
        }
    }
    TRY(r.check());
    return out;
}

Channel atom_to_channel(AtomFeed&& feed) {
    Channel out;
    out.title = std::move(feed.title);
    out.items.reserve(feed.entries.size());
    for (AtomEntry& e : feed.entries) {
        Item item;
        item.title = std::move(e.title);
        item.guid = std::move(e.id);
        // The first link with rel "alternate" wins, else the first link in document order; an
        // entry without links leaves item.link unset.
        AtomLink* chosen = nullptr;
        for (AtomLink& l : e.links) {
            if (l.rel == "alternate") {
                chosen = &l;
                break;
            }
        }
        if (!chosen && !e.links.empty()) chosen = &e.links.front();
        if (chosen) item.link = std::move(chosen->href);
        // Uses published when present, else updated, which is the epoch when the entry had no
        // updated element. Description and content stay unset for Atom entries.
        item.pub_date = format_rfc2822(e.published ? *e.published : e.updated);
        out.items.push_back(std::move(item));
    }
    return out;
}

// Copies the text in runs between ampersands. Only the '&' itself is ever rewritten; the
// characters after it are copied with the next run.
std::pair<std::string, size_t> repair_ampersands(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t repairs = 0;
    size_t pos = 0;
    for (;;) {
        size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(text, pos, amp - pos);
        // Up to nine name characters, then ';': a reference (left alone).
        size_t k = amp + 1;
        // At most nine ASCII letters, digits or '#' are scanned, and any such name counts:
        // "&amp;", "&#38;" and "&bogus;" are kept. "AT&T rocks" stops at the space (run 1, no ';')
        // and becomes "AT&amp;T rocks". Ten name characters before ';' are repaired.
        while (k < text.size() && k - amp <= 9 &&
               (is_ascii_alnum(static_cast<unsigned char>(text[k])) || text[k] == '#'))
            ++k;
        const size_t run = k - amp - 1;
        const bool reference = run >= 1 && run <= 9 && k < text.size() && text[k] == ';';
        if (reference) {
            out += '&';
        } else {
            out += "&amp;";
            ++repairs;
        }
        // Resuming just after the '&' lets a following '&' be judged on its own: in "&&amp;" the
        // first is escaped and the second kept.
        pos = amp + 1;
    }
    out.append(text, pos);
    return {std::move(out), repairs};
}

namespace {

// One attempt: the RSS reader, then the Atom reader, over one XML parse
// (both readers read the same tree, so the XML is parsed once).
struct Attempt {
    // channel is set when either reader succeeded. The error strings are filled only for readers
    // that ran and failed; on an XML parse failure both hold the parser's message.
    std::optional<Channel> channel;
    std::string rss_error;
    std::string atom_error;
};

Attempt attempt(std::string_view bytes) {
    Attempt a;
    auto doc = xml::parse(bytes);
    if (!doc) {
        a.rss_error = doc.error().message();
        a.atom_error = doc.error().message();
        return a;
    }
    auto rss = read_rss(**doc);
    if (rss) {
        a.channel = std::move(*rss);
        return a;
    }
    a.rss_error = rss.error().message();
    auto atom = read_atom(**doc);
    if (atom) {
        a.channel = atom_to_channel(std::move(*atom));
        return a;
    }
    a.atom_error = atom.error().message();
    return a;
}

}  // namespace

Result<Channel> parse_feed(std::string_view body) {
    // The repair pass runs only when the first attempt failed, the body is valid UTF-8 and at
    // least one '&' was actually escaped.
    Attempt first = attempt(body);
    if (first.channel) return std::move(*first.channel);
    if (is_valid_utf8(body)) {
        auto [repaired, repairs] = repair_ampersands(body);
        if (repairs > 0) {
            Attempt second = attempt(repaired);
            if (second.channel) {
                log_warn("feed had unescaped ampersands; parsed after repairing them");
                return std::move(*second.channel);
            }
        }
    }
    // Always reports the first attempt's errors, so after a failed repair the message still
    // describes the body as received.
    return fail("not a valid feed (as RSS: " + first.rss_error + "; as Atom: " + first.atom_error + ")");
}

}  // namespace tarnwick
