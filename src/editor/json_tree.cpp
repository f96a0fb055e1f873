/*
 * Builds, edits, compares and writes json::Value trees. The constructors set a kind and its
 * payload, and numbers are kept as text. An object's members form an ordered vector: set_member
 * replaces the first match where it stands, add_member always appends, and remove_member drops
 * every match. same_json and write both recurse over the same kinds. Pretty and compact output
 * share one writer and differ only in newlines, indentation and the space after each colon.
 */
#include "editor/json_tree.h"

#include <algorithm>

#include "common/json_write.h"

namespace tarnwick::editor {

using json::Kind;
using json::Value;

Value json_null() { return Value{}; }

Value json_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}

Value json_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

Value json_integer(int64_t n) {
    Value v;
    v.kind = Kind::Integer;
    // The number is kept as its decimal text, so -42 becomes "-42". That text is what write
    // outputs and what same_json compares.
    v.text = std::to_string(n);
    return v;
}

Value json_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
}

Value json_object() {
    Value v;
    v.kind = Kind::Object;
    return v;
}

// A linear scan in member order that returns the first match, so later duplicates of a key are
// never found here. The pointer points into members and stays valid only while that vector is not
// changed.
Value* find_member(Value& object, std::string_view key) {
    for (json::Member& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

void set_member(Value& object, std::string_view key, Value value) {
    // Replacing in place keeps the member where it was, so a saved file keeps its key order.
    if (Value* existing = find_member(object, key)) {
        *existing = std::move(value);
        return;
    }
    add_member(object, std::string(key), std::move(value));
}

void remove_member(Value& object, std::string_view key) {
    std::erase_if(object.members, [&](const json::Member& m) { return m.key == key; });
}

void add_member(Value& object, std::string key, Value value) {
    json::Member m;
    m.key = std::move(key);
    m.value = std::move(value);
    object.members.push_back(std::move(m));
}

bool same_json(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Integer:
    case Kind::Float:
    case Kind::String: return a.text == b.text;
    case Kind::Array:
        // The four-iterator std::equal also compares lengths, so [1] and [1,2] differ.
        return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_json);
    case Kind::Object:
        // Members are compared by position, so {"a":1,"b":2} and {"b":2,"a":1} differ.
        return std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                          [](const json::Member& x, const json::Member& y) {
                              return x.key == y.key && same_json(x.value, y.value);
                          });
    }
    return false;
}

namespace {

// Compact output gets nothing here. Pretty output gets a newline and two spaces per level, so
// depth 2 gives four spaces.
void indent(std::string& out, bool pretty, size_t depth) {
    if (!pretty) return;
    out += '\n';
    out.append(depth * 2, ' ');
}

void write(std::string& out, const Value& v, bool pretty, size_t depth) {
    switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Kind::Integer:
    case Kind::Float: out += v.text; return;
    case Kind::String: append_json_string(out, v.text); return;
    case Kind::Array:
        // Empty containers stay on one line with nothing between the brackets.
        if (v.items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < v.items.size(); ++i) {
            // In pretty mode, [1,2] at depth 0 becomes "[\n  1,\n  2\n]": each comma ends the line
            // before the next element's indentation.
            if (i > 0) out += ',';
            indent(out, pretty, depth + 1);
            write(out, v.items[i], pretty, depth + 1);
        }
        // The closing bracket goes back to the parent's depth.
        indent(out, pretty, depth);
        out += ']';
        return;
    case Kind::Object:
        if (v.members.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (size_t i = 0; i < v.members.size(); ++i) {
            if (i > 0) out += ',';
            indent(out, pretty, depth + 1);
            append_json_string(out, v.members[i].key);
            out += pretty ? ": " : ":";
            write(out, v.members[i].value, pretty, depth + 1);
        }
        indent(out, pretty, depth);
        out += '}';
        return;
    }
}

}  // namespace

std::string write_json_pretty(const Value& value) {
    std::string out;
    write(out, value, true, 0);
    // Only pretty output ends with a newline.
    out += '\n';
    return out;
}

std::string write_json_compact(const Value& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

}  // namespace tarnwick::editor
