// The three run modes that start-up hands control to. Each returns the
// process exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

#include "config/feeds_file.h"
#include "config/settings.h"
#include "http/http_client.h"
#include "readers/opml.h"
#include "state/state.h"

namespace tarnwick {

// Ends a run mode or start-up with a failure: the error is not logged but
// written to standard error as its report ("Error: ..." with the causes).
// Returns the exit status, 1.
int fatal(const Error& error);

// Examines every enabled feed once and reports problems; reads the feeds
// file and the state file itself. start_feeds is the start-up feed list,
// whose first feed's webhook receives the report when there is no default
// one. 1 when a file cannot be read or the report cannot be posted, else 0.
// SIGINT or SIGTERM ends it early with the shutdown line, no report and 0.
int run_health_check(const Settings& settings, const std::vector<Feed>& start_feeds, HttpClient& client);

// One feed cycle over the start-up feed list, then one watchlist cycle over
// its watchlist (both from start-up's reading of the feeds file), then the
// end-of-pass save. 1 when any save of the pass failed, else 0: the cycles
// log and count every other failure themselves. SIGINT or SIGTERM cuts the
// pass short as in the poll loop (the post under way is finished and
// recorded) and the pass ends with the shutdown line.
int run_once_pass(const Settings& settings, const FeedsFile& file, HttpClient& client, State& state);

// Repeats passes until SIGINT or SIGTERM, starting from the start-up
// reading of the feeds file and reading it again, once, before every pass;
// SIGHUP starts the next pass at once. 0 on interrupt.
int poll_loop(const Settings& settings, FeedsFile file, HttpClient& client, State& state);

// --explain FEED: fetches the feed whose url (else label) is wanted, once,
// and prints each entry in document order with its key, its verdict and,
// for those that would be posted, the message text. Reads state, changes
// nothing: no save, no post. 0, or 1 with the error on standard error.
int run_explain(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client, const State& state,
                std::string_view wanted);

// The text run_explain prints. Errors: the feed is not in feeds ("no feed
// with url or label {wanted} in {feeds_file}"), or the fetch error.
Result<std::string> explain_report(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client,
                                   const State& state, std::string_view wanted);

// --import-opml FILE: adds the feeds of an OPML file that the feeds file
// lacks (matched by url), with their titles as labels, keeping everything
// else in the file as written; prints each added and skipped address
// (masked) and the counts. 1 with the error when a file cannot be read or
// written.
int run_import_opml(const Settings& settings, const std::string& opml_path);

// The feeds file text with feeds appended to its list (a new file when text
// is std::nullopt), everything else as written. Errors: the JSON error, or
// a document without the list "feeds".
Result<std::string> add_feeds_to_text(const std::optional<std::string>& text, const std::vector<OpmlFeed>& feeds);

// --export-opml: the feeds as OPML 2.0 on standard output. 0.
int run_export_opml(const std::vector<Feed>& feeds);

}  // namespace tarnwick
