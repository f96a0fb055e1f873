#include "readers/xml.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "readers/encoding.h"

// The hooks below lean on parser internals named in xml.h; libxml2 2.11
// reworked entity handling and 2.12 changed the error callback's type.
static_assert(LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21100,
              "readers/xml.cpp was written for libxml2 2.9.x-2.10.x: check the behaviours listed in xml.h");

namespace tarnwick::xml {

namespace {

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const noexcept { xmlFreeParserCtxt(c); }
};
using ParserCtxt = std::unique_ptr<xmlParserCtxt, CtxtFree>;

struct DocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

struct BufferFree {
    void operator()(xmlBuffer* b) const noexcept { xmlBufferFree(b); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

// An entity the document did not declare, read as HTML 4 defines it.
struct HtmlEntity {
    xmlEntity entity{};
    xmlChar name[16]{};
    xmlChar content[8]{};

    HtmlEntity(const htmlEntityDesc& d, xmlEntityType etype) {
        std::string utf8;
        append_utf8(utf8, d.value);
        std::strncpy(reinterpret_cast<char*>(name), d.name, sizeof name - 1);
        std::memcpy(content, utf8.data(), utf8.size());
        entity.type = XML_ENTITY_DECL;
        entity.name = name;
        entity.content = content;
        entity.orig = content;
        entity.length = static_cast<int>(utf8.size());
        entity.etype = etype;
    }
};

// Entities for text content: "predefined" ones, which libxml2 inlines as
// character data and never modifies, so one shared copy serves all parses.
HtmlEntity* shared_text_entity(const htmlEntityDesc& d) {
    static std::mutex mu;
    static std::map<const htmlEntityDesc*, std::unique_ptr<HtmlEntity>> table;
    std::lock_guard lock(mu);
    auto& slot = table[&d];
    if (!slot) slot = std::make_unique<HtmlEntity>(d, XML_INTERNAL_PREDEFINED_ENTITY);
    return slot.get();
}

// What one parse collects: the first errors, the entities handed out
// for attribute values (libxml2 marks those as checked, so they are
// per-parse; it copies only the first byte of a predefined entity into an
// attribute value, so these are general entities, kept as references and
// resolved by attribute()), and the containers open in the stream.
struct Session {
    bool have_fatal = false;
    bool have_error = false;
    std::string fatal;
    std::string error;
    std::vector<std::unique_ptr<HtmlEntity>> attribute_entities;

    StreamReader* reader = nullptr;
    const xmlNode* root = nullptr;
    std::vector<const xmlNode*> containers;  // root first; at most a few

    bool is_container(const xmlNode* n) const {
        return std::find(containers.begin(), containers.end(), n) != containers.end();
    }
};

Session* session_of(void* user_data) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    return ctxt ? static_cast<Session*>(ctxt->_private) : nullptr;
}

std::string describe(const xmlError& e) {
    std::string_view msg = e.message ? e.message : "unknown error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    // Encoding errors come without a position.
    std::string out = e.line > 0 ? "XML error at line " + std::to_string(e.line) + ", column " +
                                       std::to_string(e.int2 > 0 ? e.int2 : 1) + ": "
                                 : std::string("XML error: ");
    // libxml2 works in UTF-8 but may quote raw input bytes in its messages.
    out += sanitize_utf8(msg);
    return out;
}

void on_error(void* user_data, xmlErrorPtr e) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    if (!ctxt || !ctxt->_private || !e) return;
    auto* s = static_cast<Session*>(ctxt->_private);
    if (e->level == XML_ERR_FATAL && !s->have_fatal) {
        s->have_fatal = true;
        s->fatal = describe(*e);
    } else if (e->level == XML_ERR_ERROR && !s->have_error) {
        s->have_error = true;
        s->error = describe(*e);
    }
}

xmlEntityPtr get_entity(void* user_data, const xmlChar* entity_name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    if (xmlEntityPtr declared = xmlSAX2GetEntity(user_data, entity_name)) return declared;
    if (ctxt->inSubset != 0 || !ctxt->_private) return nullptr;
    const htmlEntityDesc* d = htmlEntityLookup(entity_name);
    if (!d) return nullptr;
    if (ctxt->instate != XML_PARSER_ATTRIBUTE_VALUE) return &shared_text_entity(*d)->entity;
    auto* s = static_cast<Session*>(ctxt->_private);
    for (auto& e : s->attribute_entities)
        if (xmlStrEqual(e->name, entity_name)) return &e->entity;
    s->attribute_entities.push_back(std::make_unique<HtmlEntity>(*d, XML_INTERNAL_GENERAL_ENTITY));
    return &s->attribute_entities.back()->entity;
}

// Encoding and I/O errors are raised without the parser context and would
// go to libxml2's default handler, which writes to standard error; for the
// duration of one parse they come to the same place as the parser's own.
// (The handler is thread-local in libxml2, and restored afterwards.)
class ScopedErrorHandler {
public:
    explicit ScopedErrorHandler(xmlParserCtxt* ctxt)
        : old_handler_(xmlStructuredError), old_context_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(ctxt, on_error);
    }
    ~ScopedErrorHandler() { xmlSetStructuredErrorFunc(old_context_, old_handler_); }
    ScopedErrorHandler(const ScopedErrorHandler&) = delete;
    ScopedErrorHandler& operator=(const ScopedErrorHandler&) = delete;

private:
    xmlStructuredErrorFunc old_handler_;
    void* old_context_;
};

// External DTDs and external entities are never fetched, whatever the
// document asks for (file, http, or anything else).
xmlParserInputPtr refuse_external(void*, const xmlChar*, const xmlChar*) { return nullptr; }

constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

constexpr int kMaxEntityDepth = 16;

void append_text_at(const xmlNode* first, std::string& out, TextBudget& budget, int depth);

void append_node_text(const xmlNode* c, std::string& out, TextBudget& budget, int depth) {
    switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (c->content) {
                size_t n = std::strlen(reinterpret_cast<const char*>(c->content));
                if (depth > 0 && !budget.take(n)) return;
                out.append(reinterpret_cast<const char*>(c->content), n);
            }
            break;
        case XML_ELEMENT_NODE:
            append_text_at(c->children, out, budget, depth);
            break;
        case XML_ENTITY_REF_NODE: {
            // A declared entity: its parsed content hangs under the declaration.
            const xmlNode* decl = c->children;
            if (decl && decl->type == XML_ENTITY_DECL) {
                if (depth >= kMaxEntityDepth) {
                    budget.take(std::numeric_limits<size_t>::max());
                    return;
                }
                append_text_at(decl->children, out, budget, depth + 1);
            } else if (const htmlEntityDesc* d = htmlEntityLookup(c->name)) {
                append_utf8(out, d->value);
            }
            break;
        }
        default:
            break;
    }
}

void append_text_at(const xmlNode* first, std::string& out, TextBudget& budget, int depth) {
    for (const xmlNode* c = first; c && !budget.exhausted(); c = c->next) append_node_text(c, out, budget, depth);
}

// The document as UTF-8 text: libxml2 is never left to convert an
// encoding itself (its iconv path turns quadratic on bytes the encoding
// lacks), and parses with the declared encoding ignored.
//
// Decoded text is held with an offset, never as a view of its own member:
// a short string lives inside the object, so such a view would point into
// the moved-from value once the result is moved out of to_utf8.
class Utf8Text {
public:
    // A view of the body, which outlives the parse.
    static Utf8Text borrowed(std::string_view body) {
        Utf8Text t;
        t.borrowed_ = body;
        return t;
    }
    // Decoded text, read from byte skip on.
    static Utf8Text decoded(std::string text, size_t skip = 0) {
        Utf8Text t;
        t.owned_ = std::move(text);
        t.skip_ = skip;
        return t;
    }

    // What the parser reads. Valid while this object lives and is not moved.
    std::string_view text() const {
        return owned_ ? std::string_view(*owned_).substr(skip_) : borrowed_;
    }

private:
    std::optional<std::string> owned_;
    size_t skip_ = 0;
    std::string_view borrowed_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blank lines before the XML declaration are a common publishing slip (a
// stray newline in a template); the declaration must come first (XML 1.0
// section 2.8), so the blanks are dropped, nothing else.
std::string_view skip_blanks_before_declaration(std::string_view t) {
    size_t j = 0;
    while (j < t.size() && is_blank(t[j])) ++j;
    return (j > 0 && t.substr(j, 5) == "<?xml") ? t.substr(j) : t;
}

// The encoding label of the XML declaration that starts t, or "" when
// there is no declaration or it names no encoding.
std::string_view declared_encoding(std::string_view t) {
    if (!t.starts_with("<?xml") || t.size() < 6 || !is_blank(t[5])) return {};
    const size_t end = t.find("?>");
    if (end == std::string_view::npos) return {};
    std::string_view decl = t.substr(6, end - 6);
    const size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    decl.remove_prefix(at + 8);
    while (!decl.empty() && is_blank(decl.front())) decl.remove_prefix(1);
    if (decl.empty() || decl.front() != '=') return {};
    decl.remove_prefix(1);
    while (!decl.empty() && is_blank(decl.front())) decl.remove_prefix(1);
    if (decl.empty() || (decl.front() != '"' && decl.front() != '\'')) return {};
    const size_t close = decl.find(decl.front(), 1);
    if (close == std::string_view::npos) return {};
    return decl.substr(1, close - 1);
}

Utf8Text decoded(std::string_view bytes, Decoder decoder) {
    std::string text = decode_to_utf8(bytes, Encoding{decoder});
    const size_t skip = text.size() - skip_blanks_before_declaration(text).size();
    return Utf8Text::decoded(std::move(text), skip);
}

// The encoding comes from the byte-order mark, else from the first bytes
// (XML 1.0 appendix F), else from the declaration (WHATWG labels), else it
// is UTF-8. UTF-8 bodies are handed on unchanged: libxml2 checks them in
// one pass and refuses invalid sequences as before.
Result<Utf8Text> to_utf8(std::string_view b) {
    auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    if (b.starts_with("\xEF\xBB\xBF")) return Utf8Text::borrowed(skip_blanks_before_declaration(b.substr(3)));
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return decoded(b.substr(4), Decoder::Utf32Le);
    if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return decoded(b.substr(4), Decoder::Utf32Be);
    if (at(0) == 0xFF && at(1) == 0xFE) return decoded(b.substr(2), Decoder::Utf16Le);
    if (at(0) == 0xFE && at(1) == 0xFF) return decoded(b.substr(2), Decoder::Utf16Be);
    if (at(0) == '<' && at(1) == 0 && at(2) == 0 && at(3) == 0) return decoded(b, Decoder::Utf32Le);
    if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == '<') return decoded(b, Decoder::Utf32Be);
    // UTF-16 without byte-order mark: any ASCII start (XML 1.0 appendix F
    // names only "<?"; documents without a declaration start otherwise).
    if (at(0) == 0 && at(1) != 0 && at(1) < 0x80 && at(2) == 0 && at(3) != 0 && at(3) < 0x80)
        return decoded(b, Decoder::Utf16Be);
    if (at(0) != 0 && at(0) < 0x80 && at(1) == 0 && at(2) != 0 && at(2) < 0x80 && at(3) == 0)
        return decoded(b, Decoder::Utf16Le);

    const std::string_view text = skip_blanks_before_declaration(b);
    const std::string_view label = declared_encoding(text);
    if (label.empty()) return Utf8Text::borrowed(text);
    const std::optional<Encoding> enc = encoding_for_label(label);
    if (!enc) return fail("XML error: unsupported encoding " + sanitize_utf8(label));
    switch (enc->decoder) {
        // The bytes read as ASCII up to the label, so a UTF-16 or UTF-32
        // label is wrong; they are taken as UTF-8, as browsers do.
        case Decoder::Utf8:
        case Decoder::Utf16Le:
        case Decoder::Utf16Be:
        case Decoder::Utf32Le:
        case Decoder::Utf32Be: return Utf8Text::borrowed(text);
        case Decoder::Windows1252:
        case Decoder::Iconv: return Utf8Text::decoded(decode_to_utf8(text, *enc));
    }
    return Utf8Text::borrowed(text);
}

struct Source {
    std::string_view rest;
};

int read_source(void* context, char* buffer, int len) {
    auto* source = static_cast<Source*>(context);
    const size_t n = std::min(source->rest.size(), static_cast<size_t>(std::max(len, 0)));
    std::memcpy(buffer, source->rest.data(), n);
    source->rest.remove_prefix(n);
    return static_cast<int>(n);
}

// The tree builder's callbacks, kept to the open containers and the one
// child being read (see xml.h for what this relies on).

// Where the parser would add a node: nowhere worth keeping when that is a
// container, or outside the root (prolog, epilog, DTD).
bool keeps_nothing_here(xmlParserCtxtPtr ctxt) {
    const Session* s = static_cast<const Session*>(ctxt->_private);
    return !s || !ctxt->node || s->is_container(ctxt->node);
}

void start_element(void* user_data, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                   int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                   const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    Session* s = session_of(user_data);
    xmlNode* parent = ctxt->node;
    xmlSAX2StartElementNs(user_data, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
    const xmlNode* n = ctxt->node;
    if (!s || !n || n == parent) return;  // not created: out of memory
    if (!parent && !s->root) {
        s->root = n;
        s->containers.push_back(n);
        s->reader->root(n);
    } else if (parent && s->is_container(parent) && s->reader->container(n)) {
        s->containers.push_back(n);
    }
}

void end_element(void* user_data, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    Session* s = session_of(user_data);
    xmlNode* n = ctxt->node;
    xmlSAX2EndElementNs(user_data, localname, prefix, uri);
    if (!s || !n || n == s->root || !n->parent || !s->is_container(n->parent)) return;
    std::erase(s->containers, n);
    s->reader->element(n);
    xmlUnlinkNode(n);
    xmlFreeNode(n);
}

void characters(void* user_data, const xmlChar* ch, int len) {
    if (!keeps_nothing_here(static_cast<xmlParserCtxtPtr>(user_data))) xmlSAX2Characters(user_data, ch, len);
}

void cdata_block(void* user_data, const xmlChar* value, int len) {
    if (!keeps_nothing_here(static_cast<xmlParserCtxtPtr>(user_data))) xmlSAX2CDataBlock(user_data, value, len);
}

void reference(void* user_data, const xmlChar* name) {
    if (!keeps_nothing_here(static_cast<xmlParserCtxtPtr>(user_data))) xmlSAX2Reference(user_data, name);
}

void comment(void* user_data, const xmlChar* value) {
    if (!keeps_nothing_here(static_cast<xmlParserCtxtPtr>(user_data))) xmlSAX2Comment(user_data, value);
}

void processing_instruction(void* user_data, const xmlChar* target, const xmlChar* data) {
    if (!keeps_nothing_here(static_cast<xmlParserCtxtPtr>(user_data)))
        xmlSAX2ProcessingInstruction(user_data, target, data);
}

}  // namespace

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

Result<void> stream(std::string_view bytes, StreamReader& reader) {
    ensure_initialized();
    const Utf8Text input = TRY(to_utf8(bytes));
    ParserCtxt ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return fail("XML parser could not be created (out of memory)");
    Session session;
    session.reader = &reader;
    ctxt->_private = &session;
    xmlSAXHandler& sax = *ctxt->sax;
    sax.serror = on_error;
    sax.getEntity = get_entity;
    sax.resolveEntity = refuse_external;
    sax.startElementNs = start_element;
    sax.endElementNs = end_element;
    sax.characters = characters;
    sax.ignorableWhitespace = characters;
    sax.cdataBlock = cdata_block;
    sax.reference = reference;
    sax.comment = comment;
    sax.processingInstruction = processing_instruction;

    // Read through a callback, so that libxml2 holds a few kilobytes of
    // input at a time rather than a copy of the whole body (as it does for
    // a memory parse); the parser is the same pull parser either way.
    Source source{input.text()};
    ScopedErrorHandler route_errors(ctxt.get());
    Doc doc(xmlCtxtReadIO(ctxt.get(), read_source, nullptr, &source, nullptr, nullptr,
                          kOptions | XML_PARSE_IGNORE_ENC));
    ctxt->_private = nullptr;
    if (doc && ctxt->wellFormed) return {};
    if (session.have_fatal) return fail(session.fatal);
    if (session.have_error) return fail(session.error);
    return fail("XML error at line 1, column 1: the document could not be parsed");
}

std::string qualified_name(const xmlNode* n) {
    std::string out;
    std::string_view prefix = ns_prefix(n);
    if (!prefix.empty()) {
        out.append(prefix);
        out += ':';
    }
    out.append(name(n));
    return sanitize_utf8(out);
}

const xmlNode* first_element(const xmlNode* parent) {
    const xmlNode* c = parent ? parent->children : nullptr;
    while (c && c->type != XML_ELEMENT_NODE) c = c->next;
    return c;
}

const xmlNode* next_element(const xmlNode* n) {
    const xmlNode* c = n->next;
    while (c && c->type != XML_ELEMENT_NODE) c = c->next;
    return c;
}

void append_text(const xmlNode* n, std::string& out, TextBudget& budget) {
    append_text_at(n->children, out, budget, 0);
}

bool attribute(const xmlNode* n, const char* attr_name, std::string& out, TextBudget& budget) {
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns || !xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>(attr_name))) continue;
        for (const xmlNode* c = a->children; c && !budget.exhausted(); c = c->next) append_node_text(c, out, budget, 0);
        return true;
    }
    return false;
}

std::string inner_xml(const xmlNode* n) {
    Buffer buf(xmlBufferCreate());
    if (!buf) return {};
    for (const xmlNode* c = n->children; c; c = c->next)
        xmlNodeDump(buf.get(), n->doc, const_cast<xmlNode*>(c), 0, 0);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                       static_cast<size_t>(xmlBufferLength(buf.get())));
}

namespace {

bool is_void_element(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img",
                                                 "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (in_attribute) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
}

void append_html_nodes(const xmlNode* first, std::string& out, TextBudget& budget, int depth) {
    for (const xmlNode* c = first; c && !budget.exhausted(); c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            // XHTML nests as deep as the document does; beyond this the
            // markup is dropped and the text kept.
            if (depth >= 256) {
                append_html_nodes(c->children, out, budget, depth);
                continue;
            }
            out += '<';
            out.append(name(c));
            for (const xmlAttr* a = c->properties; a; a = a->next) {
                std::string value;
                for (const xmlNode* v = a->children; v && !budget.exhausted(); v = v->next)
                    append_node_text(v, value, budget, 0);
                out += ' ';
                if (a->ns && a->ns->prefix) {
                    out += reinterpret_cast<const char*>(a->ns->prefix);
                    out += ':';
                }
                out += reinterpret_cast<const char*>(a->name);
                out += "=\"";
                append_escaped(out, value, true);
                out += '"';
            }
            out += '>';
            if (!c->children && is_void_element(name(c))) continue;
            append_html_nodes(c->children, out, budget, depth + 1);
            out += "</";
            out.append(name(c));
            out += '>';
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE || c->type == XML_ENTITY_REF_NODE) {
            std::string text;
            append_node_text(c, text, budget, 0);
            append_escaped(out, text, false);
        }
    }
}

}  // namespace

void append_inner_html(const xmlNode* n, std::string& out, TextBudget& budget) {
    append_html_nodes(n->children, out, budget, 0);
}

}  // namespace tarnwick::xml
