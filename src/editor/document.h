// The feeds file as the editor sees it: a JSON document that people also
// edit by hand. The editor never re-serialises records; it edits the
// document tree, so keys it does not know, the order of members and
// numbers it did not touch come back exactly as they were (only the
// layout becomes the editor's two-space indentation).
//
// The browser works on "views": for every feed, watch, page watch and
// digest section, {"id": index in the file or null, "fields": {...}} with
// only the keys of the reference, a webhook replaced by its masked form and
// integers given as decimal strings (JavaScript numbers cannot hold every
// 64-bit value). The same shape comes back in an edit; merge_record turns
// it into the new document.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/feeds_file.h"
#include "config/json_reader.h"

namespace tarnwick::editor {

// The feeds file's own table of keys (feeds_file.h) is the editor's too.
using FieldDef = FieldInfo;

enum class RecordKind { Top, Feed, Watch, PageWatch, Section };

// The keys of a record the page edits (Top: the document's keys other
// than the two lists).
std::span<const FieldDef> fields_of(RecordKind kind);

// The schema of every record, for the page to build its forms from:
// {"feed": [{"key", "kind", "required", "default", "label", "help",
// "group"}...], "watch": ..., ..., "groups": [feed form groups in order]}.
json::Value schema_json();

// A webhook as the page may show it: scheme, host and the Google Chat
// space ("https://chat.googleapis.com/v1/spaces/AAAA"), never the path
// beyond the space, the query (key and token) or user info. Text that is
// not a URL shows as "(not a URL)"; the empty text stays empty.
std::string mask_webhook(std::string_view url);

// The browser's view of a valid feeds-file text: {"feeds": [view...],
// "watchlist": [view...], "top": {"fields": {...}}}. Each feed's view also
// carries "state_key": the key of its entry in the state file as the
// service works it out (state_key), masked as its url is, so that the page
// finds the feed's state without restating the rule. file is the service's
// reading of text (read_feeds_text).
Result<json::Value> document_view(std::string_view text, const FeedsFile& file);

// The document an edit asks for. original is the current file text, or
// std::nullopt when there is no file yet (an empty document). edit is
// {"feeds": [view...], "watchlist": [view...], "top": {"fields": {...}}}
// (watchlist and top optional). Records whose id names an entry of the
// original list start from that entry: its unknown keys and member order
// are kept, a field whose value did not change keeps its original text,
// a field left out of "fields" is removed (a null stays, meaning the same),
// a field that is new is appended. A webhook {"keep": true} takes the
// stored value of the record's original. Integer fields given as strings
// become JSON integers when they are decimal numbers; other text is written
// as a string so that the reader names the fault at that field.
// Fails (for an HTTP 400) when the edit is malformed or the original is not
// a JSON object; the result is NOT yet checked against the reader.
Result<std::string> apply_edit(const std::optional<std::string>& original, const json::Value& edit);

// One record merged onto its original (nullptr for a new one).
Result<json::Value> merge_record(RecordKind kind, const json::Value* original, const json::Value& view);

// A feed view turned into a Feed, through the service's own reader, as it
// would read after a save. Errors are the reader's, as a Problem.
struct Problem {
    std::string message;  // the reader's message, position included
    size_t line = 0;
    size_t column = 0;
    // Where the fault lies in the edited lists: ["feeds", 2, "max_burst"],
    // ["watchlist", 0], ["feeds", 1, "digest_sections", 0, "name"]; empty
    // when it cannot be told.
    json::Value path;
};

// The addresses of a feeds-file text, which the reader takes as any text:
// a feed's url and a watched site must be absolute http or https URLs; a
// webhook is empty or an absolute https URL (http only to a loopback host),
// and never the masked form the page shows in its place. A masked address
// still holding "***" is refused too. The first fault, in plain words, with
// its path; std::nullopt when there is none or the text does not parse.
std::optional<Problem> check_addresses(std::string_view text);

// parse_feeds_file on text, its error given as a Problem.
std::expected<FeedsFile, Problem> read_feeds_text(std::string_view text);

// read_feeds_text's Problem; std::nullopt when the text reads.
std::optional<Problem> check_feeds_text(std::string_view text);

// The original feed with index id (or none) merged with view, as a Feed.
// Result errors are malformed views; a Problem is the reader's verdict, its
// path relative to ["feeds", 0].
struct FeedOrProblem {
    std::optional<Feed> feed;
    std::optional<Problem> problem;
};
Result<FeedOrProblem> feed_from_view(const std::optional<std::string>& original, const json::Value& view);

}  // namespace tarnwick::editor
