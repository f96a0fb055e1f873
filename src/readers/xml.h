// The XML reader beneath the feed readers: libxml2 in its default strict
// mode, made safe for outside input, read as a stream, plus the few tree
// accessors the readers need. All libxml2 handles are owned here.
//
// Safety: the network and the file system are never touched (no DTD is
// loaded, external entities are never resolved, XML_PARSE_NONET), and
// libxml2's own limits on entity expansion stay on (no XML_PARSE_HUGE).
// Named entities that the document does not declare but HTML 4 defines
// (&nbsp;, &eacute;, &mdash;, ...) read as their characters: real feeds
// use them, and the RSS 0.91 DTD many of them name (but which is never
// loaded) declares them.
//
// Memory: the document is never held as a whole tree. libxml2's SAX2 tree
// builder runs beneath hooks that keep only the open "containers" (the
// root, and the elements the caller names, e.g. an RSS channel) and the
// one child of a container being read; each such child is handed over
// whole when it ends and freed at once. Text, comments and processing
// instructions directly inside a container are never kept.
//
// What this relies on in libxml2's parser, beyond its documented API
// (written for 2.9.x and 2.10.x, as Debian 12 ships 2.9.14; the build
// refuses other versions; each point has a test in feed_parser_test.cpp):
//  1. Entity lookup: every reference outside the DTD goes through
//     sax->getEntity; ctxt->inSubset is 0 outside the DTD and
//     ctxt->instate is XML_PARSER_ATTRIBUTE_VALUE while an attribute
//     value is read. (UndeclaredHtmlEntitiesReadAsTheirCharacters)
//  2. An entity of type XML_INTERNAL_PREDEFINED_ENTITY found in text is
//     handed to sax->characters as its content and never written to, so
//     one shared copy serves every parse. (same test)
//  3. An entity found in an attribute value is written to (marked as
//     checked) and, without XML_PARSE_NOENT, left in the value as a
//     reference that the tree keeps as a childless reference node by
//     name; so those entities are made per parse and resolved by name
//     here. (same test: the category domain)
//  4. xmlSAX2StartElementNs leaves the new element in ctxt->node;
//     xmlSAX2EndElementNs only pops it, and the parser keeps no pointer to
//     an ended element (its name stack holds dictionary strings), so an
//     ended element can be unlinked and freed at once.
//     (StreamedParseReadsEveryEntryOfALargeDocument)
//  5. xmlSAX2Characters appends to the parent's last child when that is a
//     text node, through lengths cached in the context; a container never
//     gets text nodes, so freeing its children never leaves it a stale
//     one. (TextAndMarkupBetweenEntriesIsIgnored)
//  6. The first reference to a declared entity parses its replacement
//     text with ctxt->node set to a private pseudo-root, so elements inside
//     entity content are never taken for children of a container.
//     (EntityContentIsNeverReadAsEntries)
//  7. XML_PARSE_IGNORE_ENC makes the parser skip the declaration's
//     encoding; what it still guesses from the first four bytes (UTF-16,
//     UTF-32, EBCDIC) never matches the start of well-formed UTF-8 text.
//     (DocumentsInEveryEncodingGiveUtf8Text)
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick::xml {

// xmlInitParser, once per process; safe to call from anywhere, any time.
// The one place libxml2 is initialised: stream() calls it first.
void ensure_initialized();

// What a streamed parse hands over, in document order.
class StreamReader {
public:
    virtual ~StreamReader() = default;
    // The root element, as soon as its start tag is read (attributes and
    // namespaces known, no children yet). The root is a container.
    virtual void root(const xmlNode* n) = 0;
    // An element that just started as a child of a container (no children
    // yet): whether it is a container too.
    virtual bool container(const xmlNode* n) = 0;
    // A child of a container, complete (a container: its own children
    // already handed over and gone). Freed when this returns.
    virtual void element(const xmlNode* n) = 0;
};

// Reads a whole document, handing its parts to reader. Its encoding comes
// from a byte-order mark, the first bytes (UTF-16/32 without mark) or the
// XML declaration (the WHATWG labels of readers/encoding.h), else it is
// UTF-8; every encoding but UTF-8 is decoded here, bytes it lacks becoming
// U+FFFD, and libxml2 only ever reads UTF-8, with the declaration's
// encoding ignored. Blank lines before the XML declaration are skipped.
// Fails on the first well-formedness error with "XML error at line L,
// column C: {libxml2's message}" (an empty body: "... line 1, column 1:
// Document is empty"; invalid UTF-8 in a UTF-8 body: "... Input is not
// proper UTF-8, ..."), or "XML error: unsupported encoding {label}" for a
// label outside the table. The reader's calls come before the outcome is
// known: a document that fails later is still a failure. Nothing is
// written to standard error.
Result<void> stream(std::string_view bytes, StreamReader& reader);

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

// The element's children serialized as HTML, for XHTML content: elements
// by their local names, void elements without end tag, text escaped,
// comments and processing instructions left out. Appends to out.
void append_inner_html(const xmlNode* n, std::string& out, TextBudget& budget);

}  // namespace tarnwick::xml
