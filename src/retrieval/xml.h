// The XML reader beneath the feed readers: libxml2 in its default strict
// mode, made safe for outside input, plus the few tree accessors the
// readers need. All libxml2 handles are owned here.
//
// Safety: the network and the file system are never touched (no DTD is
// loaded, external entities are never resolved, XML_PARSE_NONET), and
// libxml2's own limits on entity expansion stay on (no XML_PARSE_HUGE).
// Named entities that the document does not declare but HTML 4 defines
// (&nbsp;, &eacute;, &mdash;, ...) read as their characters: real feeds
// use them, and the RSS 0.91 DTD many of them name (but which is never
// loaded) declares them.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick::xml {

struct DocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

struct CharsFree {
    void operator()(xmlChar* p) const noexcept { xmlFree(p); }
};
using Chars = std::unique_ptr<xmlChar, CharsFree>;

// xmlInitParser, once per process; safe to call from anywhere, any time.
void ensure_initialized();

// Parses a whole document. Its encoding comes from a byte-order mark, the
// first bytes (UTF-16/32 without mark) or the XML declaration (the WHATWG
// labels of retrieval/encoding.h), else it is UTF-8; every encoding but
// UTF-8 is decoded here, bytes it lacks becoming U+FFFD, and libxml2 only
// ever reads UTF-8, with the declaration's encoding ignored. Blank lines
// before the XML declaration are skipped. Fails on the first
// well-formedness error with "XML error at line L, column C: {libxml2's
// message}" (an empty body: "... line 1, column 1: Document is empty";
// invalid UTF-8 in a UTF-8 body: "... Input is not proper UTF-8, ..."), or
// "XML error: unsupported encoding {label}" for a label outside the table.
// Nothing is written to standard error.
Result<Doc> parse(std::string_view bytes);

// The element's local name, and its namespace URI ("" when none).
inline std::string_view name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }
inline std::string_view ns_uri(const xmlNode* n) {
    return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : std::string_view{};
}
inline std::string_view ns_prefix(const xmlNode* n) {
    return n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) : std::string_view{};
}
// "prefix:name" as written, or the bare name.
std::string qualified_name(const xmlNode* n);

// The first element child, and the next element sibling (nullptr at the end).
const xmlNode* first_element(const xmlNode* parent);
const xmlNode* next_element(const xmlNode* n);

// Limits what text accessors may produce from references to entities the
// document declares itself; libxml2 checks the declarations while parsing,
// this guards the expansion done afterwards.
class TextBudget {
public:
    explicit TextBudget(size_t bytes) : left_(bytes) {}
    bool take(size_t n) {
        if (n > left_) {
            exhausted_ = true;
            left_ = 0;
            return false;
        }
        left_ -= n;
        return true;
    }
    bool exhausted() const { return exhausted_; }

private:
    size_t left_;
    bool exhausted_ = false;
};

// The text of an element: its text and CDATA descendants in order, with
// references to declared entities expanded. Appends to out.
void append_text(const xmlNode* n, std::string& out, TextBudget& budget);

// The value of the attribute without namespace named attr_name, appended
// to out; false (out unchanged) when the element has no such attribute.
bool attribute(const xmlNode* n, const char* attr_name, std::string& out, TextBudget& budget);

// The element's children serialized as XML, as they were written
// (namespace declarations made on them included).
std::string inner_xml(const xmlNode* n);

}  // namespace tarnwick::xml
