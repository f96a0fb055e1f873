/*
 * Connects the feeds file on disk with the browser page's views of it, and works on the parsed
 * JSON tree rather than on typed records. Reading runs document_view → list_view → view_fields →
 * view_value, which mask addresses and webhooks and turn integers into strings. Writing runs
 * apply_edit → merge_list → merge_record → file_value, which match each view to its original by
 * "id" and undo those view changes. fields_of limits every step to the reference keys, so other
 * keys of a record pass through untouched. check_addresses and read_feeds_text judge a produced
 * text, and feed_from_view puts a single feed through the same merge and checks.
 */
#include "editor/document.h"

#include <array>
#include <charconv>

#include "common/credentials.h"
#include "common/text.h"
#include "editor/access.h"
#include "editor/json_tree.h"
#include "selection/keys.h"

namespace tarnwick::editor {

using json::Kind;
using json::Value;

namespace {

// Gives the schema's "kind" strings. The empty fallback is reached only for a value outside the
// listed enumerators.
std::string_view kind_name(FieldType kind) {
    switch (kind) {
    case FieldType::Text: return "text";
    case FieldType::OptText: return "opt_text";
    case FieldType::TextList: return "text_list";
    case FieldType::Flag: return "flag";
    case FieldType::Count: return "count";
    case FieldType::OptCount: return "opt_count";
    case FieldType::OptSigned: return "opt_signed";
    case FieldType::Dedup: return "dedup";
    case FieldType::Webhook: return "webhook";
    case FieldType::PageWatch: return "page_watch";
    case FieldType::Sections: return "sections";
    case FieldType::Feeds: return "feeds";
    case FieldType::Watchlist: return "watchlist";
    }
    return "";
}

// These are the three types that view_value sends to the page as strings and that file_value turns
// back into JSON integers.
bool is_integer_kind(FieldType kind) {
    return kind == FieldType::Count || kind == FieldType::OptCount || kind == FieldType::OptSigned;
}

// The entry of original_list that a view names by its "id": nullptr for a
// new one (no id, or null). Any other id must be an index of the list, so
// that a confused page cannot silently turn an entry into a new one and
// lose its unknown keys.
Result<const Value*> original_element(const Value* original_list, const Value& view) {
    // A view that is not an object, or that has no id or a null id, counts as a new record. The
    // cast gives the Result the pointer type.
    const Value* id = view.kind == Kind::Object ? view.find("id") : nullptr;
    if (id == nullptr || id->kind == Kind::Null) return static_cast<const Value*>(nullptr);
    size_t index = 0;
    // The id must be a JSON integer that from_chars reads in full as a size_t. For example, "2" on
    // a three-entry list picks the third entry, while "3" is out of range and "-1" is refused
    // because unsigned from_chars stops at the minus sign.
    bool ok = id->kind == Kind::Integer;
    if (ok) {
        auto [end, ec] = std::from_chars(id->text.data(), id->text.data() + id->text.size(), index);
        ok = ec == std::errc{} && end == id->text.data() + id->text.size();
    }
    // A missing or non-array original list also fails here, so any non-null id is an error when
    // the file has no such list.
    if (!ok || original_list == nullptr || original_list->kind != Kind::Array || index >= original_list->items.size())
        return fail("entry id " + json::describe(*id) + " names no entry of the loaded file");
    return &original_list->items[index];
}

Value view_fields(RecordKind kind, const Value& record);

// Null passes through for every type. Integers go out as strings with the same digits, so the page
// never rounds them. Integer fields that hold something else are passed as they are. A webhook
// that is not a string becomes null. Page watches and sections recurse through view_fields, and
// each section gets its index as id so that merge_list can match it back.
Value view_value(FieldType kind, const Value& v) {
    if (v.kind == Kind::Null) return json_null();
    switch (kind) {
    case FieldType::Count:
    case FieldType::OptCount:
    case FieldType::OptSigned:
        return v.kind == Kind::Integer ? json_string(v.text) : v;
    case FieldType::Webhook: {
        if (v.kind != Kind::String) return json_null();
        Value masked = json_object();
        add_member(masked, "masked", json_string(mask_webhook(v.text)));
        add_member(masked, "empty", json_bool(v.text.empty()));
        return masked;
    }
    case FieldType::PageWatch: {
        Value out = json_object();
        add_member(out, "fields", view_fields(RecordKind::PageWatch, v));
        return out;
    }
    case FieldType::Sections: {
        Value out = json_array();
        for (size_t i = 0; i < v.items.size(); ++i) {
            Value section = json_object();
            add_member(section, "id", json_integer(static_cast<int64_t>(i)));
            add_member(section, "fields", view_fields(RecordKind::Section, v.items[i]));
            out.items.push_back(std::move(section));
        }
        return out;
    }
    default:
        return v;
    }
}

// A feed's or site's address may carry a password or key: the page sees it
// masked as the logs show it.
bool is_address_field(const FieldDef& def) { return def.key == "url" || def.key == "site"; }

// Only keys in fields_of(kind) appear. An absent key is skipped rather than sent as null, so the
// page can tell "missing" from "null". A record that is not an object yields empty fields.
Value view_fields(RecordKind kind, const Value& record) {
    Value fields = json_object();
    if (record.kind != Kind::Object) return fields;
    for (const FieldDef& def : fields_of(kind)) {
        const Value* v = record.find(def.key);
        if (v == nullptr) continue;
        if (is_address_field(def) && v->kind == Kind::String)
            add_member(fields, std::string(def.key), json_string(mask_url_credentials(v->text)));
        else
            add_member(fields, std::string(def.key), view_value(def.type, *v));
    }
    return fields;
}

// Each id is the record's position in the file list, which original_element reads back on save. A
// missing or non-array list gives [].
Value list_view(RecordKind kind, const Value* list) {
    Value out = json_array();
    if (list == nullptr || list->kind != Kind::Array) return out;
    for (size_t i = 0; i < list->items.size(); ++i) {
        Value record = json_object();
        add_member(record, "id", json_integer(static_cast<int64_t>(i)));
        add_member(record, "fields", view_fields(kind, list->items[i]));
        out.items.push_back(std::move(record));
    }
    return out;
}

// "-0012" -> "-12": JSON has no leading zeros.
std::optional<std::string> decimal_integer(std::string_view s) {
    // Accepts only an optional minus followed by digits. A plus sign, inner spaces and the empty
    // text are refused. For example, "0042" gives "42" and "000" gives "0".
    std::string_view digits = s;
    bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    size_t first = digits.find_first_not_of('0');
    std::string out = negative ? "-" : "";
    out += first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    return out;
}

Result<std::optional<Value>> file_value(const FieldDef& def, const Value* original_record, const Value& v);

// The output follows the views' order and length, not the original's, so deleting or reordering
// entries on the page is simply a different views array. Each view finds its own original by id,
// and the first failing view fails the whole list.
Result<Value> merge_list(RecordKind kind, const Value* original_list, const Value& views) {
    Value out = json_array();
    for (const Value& view : views.items)
        out.items.push_back(TRY(merge_record(kind, TRY(original_element(original_list, view)), view)));
    return out;
}

// What the file should hold for one field of a view; std::nullopt removes
// the key.
Result<std::optional<Value>> file_value(const FieldDef& def, const Value* original_record, const Value& v) {
    // original is the stored value of this key in the record being edited, or nullptr for a new
    // record or an absent key.
    const Value* original = original_record != nullptr && original_record->kind == Kind::Object
                                ? original_record->find(def.key)
                                : nullptr;
    // Spaces and tabs are trimmed. An empty result returns nullopt, which removes the key. A
    // decimal result becomes an integer, so " 007 " is written as 7. Any other text stays a string
    // for the reader to refuse. An integer field sent as a non-string falls through to the last
    // return unchanged.
    if (is_integer_kind(def.type) && v.kind == Kind::String) {
        std::string_view text = v.text;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        if (text.empty()) return std::optional<Value>();
        if (std::optional<std::string> digits = decimal_integer(text)) {
            Value n;
            n.kind = Kind::Integer;
            n.text = std::move(*digits);
            return std::optional<Value>(std::move(n));
        }
        return std::optional<Value>(v);  // the reader will name the fault here
    }
    // An address sent back as it was shown, masked, keeps its stored value.
    if (is_address_field(def) && v.kind == Kind::String && original != nullptr && original->kind == Kind::String &&
        v.text == mask_url_credentials(original->text))
        return std::optional<Value>(*original);
    // An object is accepted only as {"keep": true}, which copies the stored value. Keeping fails
    // when the original record has no webhook key.
    if (def.type == FieldType::Webhook && v.kind == Kind::Object) {
        const Value* keep = v.find("keep");
        if (keep == nullptr || keep->kind != Kind::Bool || !keep->boolean)
            return fail("a webhook must be a text, null or {\"keep\": true}");
        if (original == nullptr) return fail("there is no stored webhook to keep for this entry");
        return std::optional<Value>(*original);
    }
    // A page watch object is merged onto the stored nested object, and a sections array goes
    // through merge_list. In both cases the unknown keys of the nested records survive.
    if (def.type == FieldType::PageWatch && v.kind == Kind::Object)
        return std::optional<Value>(TRY(merge_record(RecordKind::PageWatch, original, v)));
    if (def.type == FieldType::Sections && v.kind == Kind::Array)
        return std::optional<Value>(TRY(merge_list(RecordKind::Section, original, v)));
    return std::optional<Value>(v);
}

size_t offset_of(std::string_view text, size_t line, size_t column) {
    size_t i = 0;
    for (size_t l = 1; l < line && i < text.size(); ++i)
        if (text[i] == '\n') ++l;
    for (size_t c = 1; c < column && i < text.size(); ++c) decode_utf8(text, i);
    return i;
}

// The path of member keys and element indexes that leads to offset.
Value locate(std::string_view text, size_t offset) {
    Value path = json_array();
    auto root = json::parse(text);
    if (!root) return path;
    const Value* cur = &*root;
    while (true) {
        if (cur->kind == Kind::Object) {
            const json::Member* hit = nullptr;
            for (const json::Member& m : cur->members)
                if (m.key_offset <= offset) hit = &m;
            if (hit == nullptr) break;
            path.items.push_back(json_string(hit->key));
            cur = &hit->value;
        } else if (cur->kind == Kind::Array) {
            size_t hit = cur->items.size();
            for (size_t i = 0; i < cur->items.size(); ++i)
                if (cur->items[i].offset <= offset) hit = i;
            if (hit == cur->items.size()) break;
            path.items.push_back(json_integer(static_cast<int64_t>(hit)));
            cur = &cur->items[hit];
        } else {
            break;
        }
    }
    return path;
}

}  // namespace

// The Top table is built once from the document table, and fields of the Feeds and Watchlist types
// are dropped because those lists are edited as lists. Because of this, merge_record on the whole
// document never removes them. The other kinds return the reader's own tables.
std::span<const FieldDef> fields_of(RecordKind kind) {
    switch (kind) {
    case RecordKind::Top: {
        static const std::vector<FieldDef> top = [] {
            std::vector<FieldDef> out;
            for (const FieldDef& def : feeds_file_fields(FileRecord::Document))
                if (def.type != FieldType::Feeds && def.type != FieldType::Watchlist) out.push_back(def);
            return out;
        }();
        return top;
    }
    case RecordKind::Feed: return feeds_file_fields(FileRecord::Feed);
    case RecordKind::Watch: return feeds_file_fields(FileRecord::Watch);
    case RecordKind::PageWatch: return feeds_file_fields(FileRecord::PageWatch);
    case RecordKind::Section: return feeds_file_fields(FileRecord::DigestSection);
    }
    return {};
}

// Records come out in this fixed order. Each field's default is sent as its text form. Groups come
// from feed_field_groups.
json::Value schema_json() {
    constexpr std::array<std::pair<std::string_view, RecordKind>, 5> kRecords = {{
        {"top", RecordKind::Top},
        {"feed", RecordKind::Feed},
        {"watch", RecordKind::Watch},
        {"page_watch", RecordKind::PageWatch},
        {"section", RecordKind::Section},
    }};
    Value schema = json_object();
    for (const auto& [name, kind] : kRecords) {
        Value list = json_array();
        for (const FieldDef& def : fields_of(kind)) {
            Value field = json_object();
            add_member(field, "key", json_string(std::string(def.key)));
            add_member(field, "kind", json_string(std::string(kind_name(def.type))));
            add_member(field, "required", json_bool(def.required));
            add_member(field, "default", json_string(std::string(def.default_text)));
            add_member(field, "label", json_string(std::string(def.label)));
            add_member(field, "help", json_string(std::string(def.help)));
            add_member(field, "group", json_string(std::string(def.group)));
            list.items.push_back(std::move(field));
        }
        add_member(schema, std::string(name), std::move(list));
    }
    Value groups = json_array();
    for (std::string_view group : feed_field_groups()) groups.items.push_back(json_string(std::string(group)));
    add_member(schema, "groups", std::move(groups));
    return schema;
}

std::string mask_webhook(std::string_view url) {
    if (url.empty()) return "";
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "(not a URL)";
    std::string_view scheme = url.substr(0, sep);
    for (char c : scheme)
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "(not a URL)";
    std::string_view rest = url.substr(sep + 3);
    size_t host_end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, host_end);
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view path;
    // When the host ends at "?" or "#", the path stays empty, so the query is dropped along with
    // it.
    if (host_end != std::string_view::npos && rest[host_end] == '/') {
        path = rest.substr(host_end);
        path = path.substr(0, path.find_first_of("?#"));
    }
    std::string out = sanitize_utf8(scheme);
    out += "://";
    out += sanitize_utf8(host);
    constexpr std::string_view kSpaces = "/v1/spaces/";
    if (path.starts_with(kSpaces)) {
        std::string_view space = path.substr(kSpaces.size());
        out += kSpaces;
        out += sanitize_utf8(space.substr(0, space.find('/')));
    } else if (!path.empty() && path != "/") {
        out += "/\xE2\x80\xA6";  // an ellipsis: there is more, not shown
    }
    return out;
}

// The text is parsed again as a tree so that views are built from the file's own values. The typed
// FeedsFile is used only to work out each feed's state key.
Result<json::Value> document_view(std::string_view text, const FeedsFile& file) {
    Value root = TRY(json::parse(text));
    if (root.kind != Kind::Object) return fail("the feeds file is not a JSON object");
    Value view = json_object();
    Value feeds = list_view(RecordKind::Feed, root.find("feeds"));
    // The reader keeps the file's feeds in order, one Feed per record.
    for (size_t i = 0; i < feeds.items.size() && i < file.feeds.size(); ++i)
        add_member(feeds.items[i], "state_key",
                   json_string(sanitize_utf8(mask_url_credentials(state_key(file.feeds[i])))));
    add_member(view, "feeds", std::move(feeds));
    add_member(view, "watchlist", list_view(RecordKind::Watch, root.find("watchlist")));
    Value top = json_object();
    // The top fields are read from the root object itself. fields_of(Top) leaves out the two
    // lists.
    add_member(top, "fields", view_fields(RecordKind::Top, root));
    add_member(view, "top", std::move(top));
    return view;
}

Result<json::Value> merge_record(RecordKind kind, const json::Value* original, const json::Value& view) {
    const Value* fields = view.kind == Kind::Object ? view.find("fields") : nullptr;
    if (fields == nullptr || fields->kind != Kind::Object) return fail("each entry needs an object \"fields\"");
    // The record starts as a copy of the original, so unknown keys and member order are kept.
    // file_value still receives the untouched original.
    Value record = original != nullptr && original->kind == Kind::Object ? *original : json_object();
    for (const FieldDef& def : fields_of(kind)) {
        const Value* wanted = fields->find(def.key);
        Value* current = find_member(record, def.key);
        std::optional<Value> next;
        // A key absent from "fields" leaves next empty, and so does an emptied integer field. Both
        // remove the key.
        if (wanted != nullptr) next = TRY(file_value(def, original, *wanted));
        if (!next) {
            // A null already means "not set": leave it as written.
            if (current != nullptr && current->kind != Kind::Null) remove_member(record, def.key);
            continue;
        }
        // An equal value keeps the stored node, so its original number text survives.
        if (current != nullptr && same_json(*current, *next)) continue;
        set_member(record, def.key, std::move(*next));
    }
    return record;
}

Result<std::string> apply_edit(const std::optional<std::string>& original, const json::Value& edit) {
    Value doc = json_object();
    // With no file, the document starts as {"feeds": []}. A file that is present must parse as an
    // object, or the edit fails before anything is merged.
    if (original) {
        doc = TRY_CTX(json::parse(*original), "the feeds file on disk does not read as JSON");
        if (doc.kind != Kind::Object) return fail("the feeds file on disk is not a JSON object");
    } else {
        add_member(doc, "feeds", json_array());
    }
    if (edit.kind != Kind::Object) return fail("an edit must be a JSON object");

    const Value* feeds = edit.find("feeds");
    if (feeds == nullptr || feeds->kind != Kind::Array) return fail("an edit needs the array \"feeds\"");
    Value new_feeds = TRY(merge_list(RecordKind::Feed, doc.find("feeds"), *feeds));

    std::optional<Value> new_watchlist;
    // A watchlist absent from the edit leaves the stored one untouched. A watchlist present in the
    // edit replaces the stored one after merging by id.
    if (const Value* watchlist = edit.find("watchlist")) {
        if (watchlist->kind != Kind::Array) return fail("\"watchlist\" must be an array");
        new_watchlist = TRY(merge_list(RecordKind::Watch, doc.find("watchlist"), *watchlist));
    }

    set_member(doc, "feeds", std::move(new_feeds));
    // An empty watchlist is the default: do not add one that was not there.
    if (new_watchlist && (doc.find("watchlist") != nullptr || !new_watchlist->items.empty()))
        set_member(doc, "watchlist", std::move(*new_watchlist));
    // Top is merged last, onto the document that already holds the new lists. Since the Top keys
    // exclude those lists, the merge leaves them as set.
    if (const Value* top = edit.find("top")) doc = TRY(merge_record(RecordKind::Top, &doc, *top));
    return write_json_pretty(doc);
}

namespace {

// The host of an absolute http or https URL, with whether it is https; or
// nothing for any other text.
std::optional<std::pair<std::string, bool>> http_host(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        port = after.empty() ? after : after.substr(1);
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    }
    if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), scheme == "https"};
}

// What is wrong with one address field, in plain words; std::nullopt when
// nothing is.
std::optional<std::string> address_fault(std::string_view key, const Value& v) {
    // A webhook whose masked form equals itself is taken to be the masked text the page showed.
    // Otherwise it needs https, or plain http to a host that is_loopback_host accepts.
    if (v.kind != Kind::String) return std::nullopt;  // the reader names the type
    const std::string& text = v.text;
    if (key == "webhook") {
        if (text.empty()) return std::nullopt;
        if (mask_webhook(text) == text)
            return "this is the shortened form of a webhook that the editor shows in its place, not a webhook: "
                   "leave the field as it was to keep the stored webhook, or paste the whole webhook address";
        auto host = http_host(text);
        if (!host || (!host->second && !is_loopback_host(host->first)))
            return "a webhook must be empty or a whole https address (https://chat.googleapis.com/v1/spaces/...); "
                   "http only on this machine";
        return std::nullopt;
    }
    if (!http_host(text))
        return "the address must be a whole http or https address, such as https://example.com/feed.xml";
    // Only the two places where masking puts "***", the password before "@" and a query value
    // after "=", are checked.
    if (text.find(":***@") != std::string::npos || text.find("=***") != std::string::npos)
        return "the address still holds *** where the editor hid its password or key: type the whole address again";
    return std::nullopt;
}

}  // namespace

// Text that does not parse, or is not an object, returns nullopt so that the reader's own error is
// what gets reported. Records that are not objects are skipped. Only the first fault is returned,
// with line and column 0 and a path such as ["feeds", 1, "webhook"].
std::optional<Problem> check_addresses(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || doc->kind != Kind::Object) return std::nullopt;
    auto check_list = [](const Value* list, std::string_view list_name,
                         std::initializer_list<std::string_view> keys) -> std::optional<Problem> {
        if (list == nullptr || list->kind != Kind::Array) return std::nullopt;
        for (size_t i = 0; i < list->items.size(); ++i) {
            const Value& record = list->items[i];
            if (record.kind != Kind::Object) continue;
            for (std::string_view key : keys) {
                const Value* v = record.find(key);
                if (v == nullptr) continue;
                if (std::optional<std::string> fault = address_fault(key, *v)) {
                    Problem p{*fault, 0, 0, json_array()};
                    p.path.items.push_back(json_string(std::string(list_name)));
                    p.path.items.push_back(json_integer(static_cast<int64_t>(i)));
                    p.path.items.push_back(json_string(std::string(key)));
                    return p;
                }
            }
        }
        return std::nullopt;
    };
    if (auto p = check_list(doc->find("feeds"), "feeds", {"url", "webhook"})) return p;
    return check_list(doc->find("watchlist"), "watchlist", {"site"});
}

std::optional<Problem> check_feeds_text(std::string_view text) {
    // Both outcomes run the full reader, so the parsed file is discarded when only its fault is
    // wanted.
    auto read = read_feeds_text(text);
    if (read) return std::nullopt;
    return std::move(read).error();
}

std::expected<FeedsFile, Problem> read_feeds_text(std::string_view text) {
    auto parsed = parse_feeds_file(text);
    if (parsed) return std::move(*parsed);
    Problem p;
    p.message = parsed.error().message();
    p.path = json_array();
    constexpr std::string_view kAt = " at line ";
    size_t at = p.message.rfind(kAt);
    size_t col = p.message.rfind(" column ");
    if (at != std::string::npos && col != std::string::npos && col > at) {
        std::string_view line_text = std::string_view(p.message).substr(at + kAt.size(), col - at - kAt.size());
        // 8 is the length of " column ".
        std::string_view col_text = std::string_view(p.message).substr(col + 8);
        std::from_chars(line_text.data(), line_text.data() + line_text.size(), p.line);
        std::from_chars(col_text.data(), col_text.data() + col_text.size(), p.column);
        if (p.line > 0) p.path = locate(text, offset_of(text, p.line, p.column));
    }
    // A missing field is reported at its record's brace; name the field.
    constexpr std::string_view kMissing = "missing field `";
    // For example, "missing field `url`" raised at the first feed's brace turns ["feeds", 0] into
    // ["feeds", 0, "url"].
    if (p.message.starts_with(kMissing)) {
        size_t end = p.message.find('`', kMissing.size());
        if (end != std::string::npos)
            p.path.items.push_back(json_string(p.message.substr(kMissing.size(), end - kMissing.size())));
    }
    return std::unexpected(std::move(p));
}

// Builds a document with only this feed, so the address check and the reader judge it alone, and
// every Problem path starts at ["feeds", 0]. With no file on disk, or a file that is not an
// object, the view's id is not looked up and the feed is merged as new.
Result<FeedOrProblem> feed_from_view(const std::optional<std::string>& original, const json::Value& view) {
    const Value* original_feed = nullptr;
    Value doc;
    if (original) {
        doc = TRY_CTX(json::parse(*original), "the feeds file on disk does not read as JSON");
        if (doc.kind == Kind::Object) original_feed = TRY(original_element(doc.find("feeds"), view));
    }
    Value single = json_object();
    Value list = json_array();
    list.items.push_back(TRY(merge_record(RecordKind::Feed, original_feed, view)));
    add_member(single, "feeds", std::move(list));
    std::string text = write_json_pretty(single);
    FeedOrProblem out;
    // Address faults are reported first, since the reader accepts any text there.
    if (std::optional<Problem> fault = check_addresses(text)) {
        out.problem = std::move(fault);
    } else if (auto parsed = parse_feeds_file(text); parsed && parsed->feeds.size() == 1) {
        out.feed = std::move(parsed->feeds.front());
    } else {
        // The reader's own message is used when it refuses the text. If the text reads but the
        // reader returns other than one feed, there is no message, so a general one is given.
        out.problem = check_feeds_text(text);
        if (!out.problem) out.problem = Problem{"the feed does not read", 0, 0, json_array()};
    }
    return out;
}

}  // namespace tarnwick::editor
