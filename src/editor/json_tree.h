// Building, comparing and writing the positioned JSON trees of
// config/json_reader.h. The editor edits the feeds file as such a tree,
// not as records, so that what it does not understand survives a save:
// unknown keys, their order, and numbers exactly as they were written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/json_reader.h"

namespace tarnwick::editor {

json::Value json_null();
json::Value json_bool(bool b);
json::Value json_string(std::string s);
json::Value json_integer(int64_t n);
json::Value json_array();
json::Value json_object();

// Replaces the value of the first member named key, or appends a member
// when there is none. REQUIRES: object is an object.
void set_member(json::Value& object, std::string_view key, json::Value value);
// Removes every member named key.
void remove_member(json::Value& object, std::string_view key);
// Appends a member, even when the key is already there (for building).
void add_member(json::Value& object, std::string key, json::Value value);
json::Value* find_member(json::Value& object, std::string_view key);

// Same kind and same content: numbers compare as written ("1.0" and "1"
// differ), objects member by member in order. Offsets are ignored.
bool same_json(const json::Value& a, const json::Value& b);

// Two-space indented text, one member or element per line, empty
// containers as {} and [], a newline at the end. Strings are escaped as
// JSON needs (quote, backslash, control characters), other characters
// written as they are.
std::string write_json_pretty(const json::Value& value);
// The same without any white space, for HTTP answers.
std::string write_json_compact(const json::Value& value);

}  // namespace tarnwick::editor
