// The editor's operations, one per endpoint, apart from HTTP: each takes
// the request body and answers with a status and a JSON body. Access
// checks are the server's; everything here trusts its caller.
//
// Answers never hold a stored webhook URL, only its masked form.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/json_reader.h"
#include "http/http_client.h"

namespace tarnwick::editor {

struct EditorConfig {
    std::string feeds_file = "feeds.json";
    std::string state_file = "state.json";
    std::string default_webhook;
    bool seed_on_first_run = true;
    // The service's status record; std::nullopt when it is turned off.
    std::optional<std::string> status_file;
    HttpClientOptions http;
};

struct ApiAnswer {
    int status = 200;
    json::Value body;
};

class EditorApi {
public:
    explicit EditorApi(EditorConfig config) : config_(std::move(config)) {}

    // GET /api/feeds: {"version", "exists", "feeds_file", "state_file",
    // "default_webhook" (masked), and the document view}, or
    // {"version", "error"} for a file the service could not read.
    ApiAnswer load() const;
    // GET /api/fields: the keys of every record of the feeds file with type,
    // default, plain label, help and form group (schema_json).
    ApiAnswer fields() const;
    // POST /api/feeds {"version", "feeds", "watchlist", "top"}: 200
    // {"version"} after the file was replaced; 409 when the file is no longer
    // the version edited; 422 {"error", "line", "column", "path"} when the
    // service's reader refuses the result (nothing written); 400 for a
    // malformed request.
    ApiAnswer save(std::string_view body);
    // GET /api/state: per state key the counters and the seen count, the
    // seeded urls, per watched site the last check and the feed found.
    ApiAnswer state() const;
    // GET /api/status: the service's status record as health_view
    // (status.h) gives it, or {"record": "off"}.
    ApiAnswer status() const;
    // POST /api/preview {"version", "feed": view}: the entries with their
    // verdicts (see preview.h); 409 and 422 as for save.
    ApiAnswer preview(std::string_view body) const;
    // POST /api/discover {"site", "candidates"?}: {"found": url or null,
    // "title"}.
    ApiAnswer discover(std::string_view body) const;
    // POST /api/test-message {"version", "feed": view or absent}: posts one
    // line to the feed's webhook (or the default one) and answers with the
    // outcome: {"outcome": "delivered" | "rate_limited" | "failed" |
    // "no_webhook", "message"}. With "check_duplicates": true it posts one
    // text twice with one requestId: {"outcome": "protected" (the same
    // message name both times) | "not_protected" | "unknown" (no name in an
    // answer), "message", "names"}, or the outcome of the post that failed.
    ApiAnswer test_message(std::string_view body) const;
    // POST /api/opml {"opml": text}: the feeds the OPML document lists,
    // {"found": [{"url", "title", "present"}]}, present when the feeds file
    // has a feed of that url; 400 with the reader's error.
    ApiAnswer read_opml_file(std::string_view body) const;
    // GET /api/opml: the feeds file's feeds as OPML 2.0, their addresses
    // masked as everywhere in the editor; std::nullopt with the error text
    // when the file does not read.
    Result<std::string> export_opml() const;

private:
    EditorConfig config_;
    std::mutex save_mutex_;  // one save at a time: check and replace together
};

}  // namespace tarnwick::editor
