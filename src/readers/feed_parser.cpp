#include "readers/feed_parser.h"

#include <array>
#include <expected>
#include <tuple>

#include "common/log.h"
#include "common/text.h"
#include "readers/xml.h"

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
    if (n->ns) return xml::ns_uri(n) == ns_uri && xml::name(n) == local;
    return xml::name(n) == usual_qname;
}

bool is_atom_element(const xmlNode* n, std::string_view local) {
    return n->ns && xml::name(n) == local && xml::ns_uri(n) == kAtomNs;
}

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
    void inner_html(const xmlNode* n, std::string& out) { xml::append_inner_html(n, out, budget_); }
    void set_first(std::optional<std::string>& field, const xmlNode* n) {
        if (!field) field = text(n);
    }
    Result<void> check() const {
        if (budget_.exhausted()) return fail("entity references expand to too much text");
        return {};
    }

private:
    xml::TextBudget budget_;
};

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

std::string atom_text_value(const xmlNode* n, Reader& r) {
    auto type = r.attribute(n, "type");
    if (type && *type == "xhtml") return xml::inner_xml(n);
    return r.text(n);
}

Result<DateTime> atom_date(const xmlNode* n, std::string_view element, size_t entry_number, Reader& r) {
    std::string text = r.text(n);
    if (auto dt = parse_atom_date(text)) return *dt;
    return fail("entry " + std::to_string(entry_number) + ": `" + std::string(element) +
                "` is not a date: " + sanitize_utf8(text));
}

void append_escaped_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
}

// An Atom text construct or content as the HTML that entry bodies are
// (RFC 4287 sections 3.1 and 4.1.3): text escaped so that it reads as
// text, html as written, xhtml's div serialized as HTML. A content with
// src lives elsewhere, and one of another media type is base64 or foreign
// XML: neither gives a body.
std::optional<std::string> atom_html(const xmlNode* n, Reader& r) {
    if (r.attribute(n, "src")) return std::nullopt;
    const std::string type = ascii_lower(r.attribute(n, "type").value_or("text"));
    if (type == "html" || type == "text/html") return r.text(n);
    if (type == "text" || type.starts_with("text/")) {
        std::string out;
        append_escaped_text(out, r.text(n));
        return out;
    }
    if (type == "xhtml") {
        // The div is the container, not content; without one, every child.
        const xmlNode* div = xml::first_element(n);
        const bool wrapped = div && !xml::next_element(div) && xml::name(div) == "div";
        std::string out;
        r.inner_html(wrapped ? div : n, out);
        return out;
    }
    return std::nullopt;
}

Result<AtomEntry> read_atom_entry(const xmlNode* entry, size_t number, Reader& r) {
    AtomEntry out;
    bool have_updated = false, have_summary = false, have_content = false;
    for (const xmlNode* c = xml::first_element(entry); c; c = xml::next_element(c)) {
        if (!c->ns || xml::ns_uri(c) != kAtomNs) continue;
        std::string_view n = xml::name(c);
        if (n == "title") {
            if (!out.title) out.title = atom_text_value(c, r);
        } else if (n == "id") {
            r.set_first(out.id, c);
        } else if (n == "link") {
            auto href = r.attribute(c, "href");
            if (!href) continue;
            auto rel = r.attribute(c, "rel");
            out.links.push_back(AtomLink{std::move(*href), rel ? std::move(*rel) : std::string("alternate")});
        } else if (n == "published") {
            DateTime dt = TRY(atom_date(c, n, number, r));
            if (!out.published) out.published = dt;
        } else if (n == "updated") {
            DateTime dt = TRY(atom_date(c, n, number, r));
            if (!have_updated) out.updated = dt;
            have_updated = true;
        } else if (n == "summary") {
            if (!have_summary) out.summary = atom_html(c, r);
            have_summary = true;
        } else if (n == "content") {
            if (!have_content) out.content = atom_html(c, r);
            have_content = true;
        } else if (n == "category") {
            if (auto term = r.attribute(c, "term"))
                out.categories.push_back(Category{std::move(*term), r.attribute(c, "scheme")});
        }
    }
    return out;
}

enum class RootKind { Rss, Rdf, Atom, Other };

std::string rss_root_error(const xmlNode* root) {
    return "expected root element `rss` or `rdf:RDF`, found `" + xml::qualified_name(root) + "`";
}

std::string atom_root_error(const xmlNode* root) {
    if (xml::name(root) == "feed" && xml::ns_uri(root) == kAtom03Ns)
        return "root element `" + xml::qualified_name(root) + "` is Atom 0.3 (namespace " + std::string(kAtom03Ns) +
               "), which is not supported; expected Atom 1.0";
    if (xml::name(root) == "feed")
        return "root element `" + xml::qualified_name(root) + "` is not in the Atom namespace " +
               std::string(kAtomNs) + " (namespace: `" + sanitize_utf8(xml::ns_uri(root)) + "`)";
    return "expected root element `feed`, found `" + xml::qualified_name(root) + "`";
}

// Both readers over one stream: the root decides which of them reads the
// entries; the other one's answer is its complaint about that root.
//
// RSS 0.9x/2.0: the root `rss`, items inside its first `channel`.
// RSS 0.90/1.0: the root `rdf:RDF`, items beside its first `channel`.
// Atom 1.0: the root `feed` in the Atom namespace (any prefix).
class FeedStream final : public xml::StreamReader {
public:
    void root(const xmlNode* n) override {
        root_ = n;
        if (is_rss_element(n, "rss"))
            kind_ = RootKind::Rss;
        else if (is_element(n, kRdfNs, "RDF", "rdf:RDF"))
            kind_ = RootKind::Rdf;
        else if (is_atom_element(n, "feed"))
            kind_ = RootKind::Atom;
        else
            kind_ = RootKind::Other;
        if (kind_ != RootKind::Rss && kind_ != RootKind::Rdf) rss_error_ = rss_root_error(n);
        if (kind_ != RootKind::Atom) atom_error_ = atom_root_error(n);
    }

    bool container(const xmlNode* n) override {
        if ((kind_ != RootKind::Rss && kind_ != RootKind::Rdf) || channel_seen_ || n->parent != root_ ||
            !is_rss_element(n, "channel"))
            return false;
        channel_seen_ = true;
        channel_ = n;
        return true;
    }

    void element(const xmlNode* n) override {
        if (n == channel_) {
            channel_ = nullptr;  // freed next; its address may come back
            return;
        }
        switch (kind_) {
            case RootKind::Rss:
            case RootKind::Rdf: rss_element(n); break;
            case RootKind::Atom: atom_element(n); break;
            case RootKind::Other: break;
        }
    }

    // After a well-formed parse: the channel, or the two readers' errors.
    std::expected<Channel, std::pair<std::string, std::string>> finish() && {
        if (!root_) return std::unexpected(std::pair{std::string("document has no root element"),
                                                     std::string("document has no root element")});
        switch (kind_) {
            case RootKind::Rss:
            case RootKind::Rdf:
                if (auto ok = reader_.check(); !ok) return std::unexpected(std::pair{ok.error().message(), atom_error_});
                return std::move(channel_out_);
            case RootKind::Atom:
                if (!atom_error_.empty()) return std::unexpected(std::pair{rss_error_, atom_error_});
                if (auto ok = reader_.check(); !ok) return std::unexpected(std::pair{rss_error_, ok.error().message()});
                return std::move(channel_out_);
            case RootKind::Other: break;
        }
        return std::unexpected(std::pair{rss_error_, atom_error_});
    }

private:
    void rss_element(const xmlNode* n) {
        const xmlNode* parent = n->parent;
        if (parent == channel_ && parent) {
            if (!have_title_ && is_rss_element(n, "title")) {
                channel_out_.title = reader_.text(n);
                have_title_ = true;
            } else if (!have_link_ && is_rss_element(n, "link")) {
                channel_out_.link = reader_.text(n);
                have_link_ = true;
            } else if (kind_ == RootKind::Rss && is_rss_element(n, "item")) {
                channel_out_.items.push_back(read_rss_item(n, reader_));
            }
        } else if (parent == root_ && kind_ == RootKind::Rdf && is_rss_element(n, "item")) {
            channel_out_.items.push_back(read_rss_item(n, reader_));
        }
    }

    void atom_element(const xmlNode* n) {
        // After one unreadable entry the document has failed; the rest is
        // parsed only for its well-formedness.
        if (!atom_error_.empty()) return;
        if (!have_title_ && is_atom_element(n, "title")) {
            channel_out_.title = atom_text_value(n, reader_);
            have_title_ = true;
        } else if (is_atom_element(n, "entry")) {
            auto entry = read_atom_entry(n, ++entries_, reader_);
            if (!entry)
                atom_error_ = entry.error().message();
            else
                channel_out_.items.push_back(atom_entry_to_item(std::move(*entry)));
        }
    }

    RootKind kind_ = RootKind::Other;
    const xmlNode* root_ = nullptr;
    const xmlNode* channel_ = nullptr;
    bool channel_seen_ = false;
    bool have_title_ = false;
    bool have_link_ = false;
    size_t entries_ = 0;
    Reader reader_;
    Channel channel_out_;
    std::string rss_error_;
    std::string atom_error_;
};

}  // namespace

Item atom_entry_to_item(AtomEntry&& e) {
    Item item;
    item.title = std::move(e.title);
    item.guid = std::move(e.id);
    AtomLink* chosen = nullptr;
    for (AtomLink& l : e.links) {
        if (l.rel == "alternate") {
            chosen = &l;
            break;
        }
    }
    if (!chosen && !e.links.empty()) chosen = &e.links.front();
    if (chosen) item.link = std::move(chosen->href);
    item.pub_date = format_rfc2822(e.published ? *e.published : e.updated);
    item.description = std::move(e.summary);
    item.content = std::move(e.content);
    item.categories = std::move(e.categories);
    return item;
}

Channel atom_to_channel(AtomFeed&& feed) {
    Channel out;
    out.title = std::move(feed.title);
    out.items.reserve(feed.entries.size());
    for (AtomEntry& e : feed.entries) out.items.push_back(atom_entry_to_item(std::move(e)));
    return out;
}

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
        pos = amp + 1;
    }
    out.append(text, pos);
    return {std::move(out), repairs};
}

namespace {

// One attempt: one streamed XML parse, read by the reader its root calls
// for. An XML error is both readers' error.
struct Attempt {
    std::optional<Channel> channel;
    std::string rss_error;
    std::string atom_error;
};

Attempt attempt(std::string_view bytes) {
    Attempt a;
    FeedStream feed;
    if (auto parsed = xml::stream(bytes, feed); !parsed) {
        a.rss_error = parsed.error().message();
        a.atom_error = parsed.error().message();
        return a;
    }
    auto result = std::move(feed).finish();
    if (result)
        a.channel = std::move(*result);
    else
        std::tie(a.rss_error, a.atom_error) = std::move(result.error());
    return a;
}

}  // namespace

Result<Channel> parse_feed(std::string_view body) {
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
    return fail("not a valid feed (as RSS: " + first.rss_error + "; as Atom: " + first.atom_error + ")");
}

}  // namespace tarnwick
