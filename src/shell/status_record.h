// The status record: what the service did, written once per pass as JSON
// (status.json) and, on request, as Prometheus metrics, for people and
// monitoring to read. The service never reads either back: the state file
// stays its only memory. StatusBook is the process's memory of its passes
// (last success, last post, totals since start) behind both files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "cycles/pass_report.h"
#include "config/feeds_file.h"
#include "config/settings.h"
#include "state/state.h"

namespace tarnwick {

inline constexpr int kStatusVersion = 1;

struct FeedHistory {
    std::optional<int64_t> last_attempt;
    std::optional<int64_t> last_success;
    std::optional<int64_t> last_post;
    std::string last_message;  // empty: none named
    // The first failure of the current streak seen by this process.
    std::optional<int64_t> failing_since;
    std::string last_error;  // masked; empty: none since the last success
    std::string last_cause;
    FetchCounts last;        // the feed's last fetch
    // The last pass left the feed out because its server asked not to be
    // asked before this time; nullopt when it did not.
    std::optional<NotBefore> skipped;
    // Totals since the process started.
    uint64_t delivered = 0;
    uint64_t failed = 0;
    uint64_t rate_limited = 0;
};

struct RoomHistory {
    RoomFacts last;  // the last pass
    uint64_t delivered = 0;
    uint64_t failed = 0;
    uint64_t rate_limited = 0;
    std::optional<int64_t> last_429;
};

struct FeedsFileHealth {
    bool loaded = true;
    std::optional<int64_t> invalid_since;
    std::string error;  // the reader's message
    std::optional<uint64_t> line;
    std::optional<uint64_t> column;
};

class StatusBook {
public:
    StatusBook(int64_t started, std::chrono::seconds poll_interval, bool loop);

    // The feeds file read at the start of a pass.
    void feeds_file_read(const Result<std::vector<Feed>>& reloaded, int64_t now);
    // The same, given the reading's error (nullptr: it loaded).
    void feeds_file_read(const Error* failure, int64_t now);

    // A pass ended: its report over feeds, the times of its start and end,
    // and its duration in seconds.
    void end_pass(const PassReport& report, const std::vector<Feed>& feeds, int64_t start, int64_t end,
                  double duration);
    // The same, emptying report's feeds as it goes.
    void end_pass(PassReport&& report, const std::vector<Feed>& feeds, int64_t start, int64_t end, double duration);

    const FeedHistory* feed(const Feed& feed) const;

    int64_t started;
    std::chrono::seconds poll_interval;
    bool loop;  // the poll loop (a next pass comes), not a single pass
    int64_t pass_start = 0;
    int64_t pass_end = 0;
    double pass_duration = 0;
    uint64_t passes = 0;
    size_t posted_last_pass = 0;
    uint64_t bytes_total = 0;
    // HTTP answers to feed requests since start, by class: "1xx" .. "5xx",
    // "error" for requests that got no answer.
    std::map<std::string, uint64_t> answers;
    // By history_key.
    std::unordered_map<uint64_t, FeedHistory> feeds;
    std::map<std::string, RoomHistory> rooms;
    FeedsFileHealth feeds_file;

private:
    // A feed is followed across reloads of the feeds file by its url and
    // its name, held as a 64-bit digest of the two: the book keeps one
    // history per feed for the life of the process, and the URLs are in
    // the feed list already.
    static uint64_t history_key(const Feed& feed);
    void take_pass(const PassReport& report, int64_t start, int64_t end, double duration);
    // found: the feed's facts in the pass; nullptr when the pass left it out.
    void take_feed(const Feed& feed, const FeedFacts* found, int64_t start, int64_t end);
};

// The record as JSON text (the format of tarnwick(5)).
std::string status_json(const StatusBook& book, const std::vector<Feed>& feeds, const State& state,
                        const Settings& settings, const std::vector<Watch>& watchlist);
// The same text handed to sink in pieces, as the status file is written.
void write_status_json(const StatusBook& book, const std::vector<Feed>& feeds, const State& state,
                       const Settings& settings, const std::vector<Watch>& watchlist, const TextSink& sink);

// The metrics in Prometheus' text exposition format.
std::string metrics_text(const StatusBook& book, const std::vector<Feed>& feeds, const State& state, int64_t now);
// The same text handed to sink in pieces, as the metrics file is written.
void write_metrics_text(const StatusBook& book, const std::vector<Feed>& feeds, const State& state, int64_t now,
                        const TextSink& sink);

// One pass of the poll loop or the single pass, from its start: makes a
// PassReport active for the cycles, then finish() takes it into the book
// and writes the files.
class StatusPass {
public:
    explicit StatusPass(StatusBook& book);
    StatusPass(const StatusPass&) = delete;
    StatusPass& operator=(const StatusPass&) = delete;

    // Call once, after the cycles and the end-of-pass save, with the feed
    // list and the watchlist the pass worked on.
    void finish(const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist, const State& state,
                const Settings& settings);

private:
    StatusBook& book_;
    PassReport report_;
    std::optional<ActivePassReport> active_;
    std::chrono::steady_clock::time_point started_;
};

// Writes the status file and the metrics file of settings (each unless
// off), atomically; a failure is logged as WARN "could not write status
// file" / "could not write metrics file" and dropped.
void write_status_files(const StatusBook& book, const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist,
                        const State& state, const Settings& settings);

// tarnwick --status: reads the status file of settings and prints the
// table (json: the record itself). 1 when the record is missing, unreadable
// or stale, else 0.
int run_status(const Settings& settings, bool json);

// The table run_status prints, for the record text; now for the ages.
// Errors: the record cannot be parsed.
Result<std::string> status_table(std::string_view record, int64_t now, bool colour);

// Whether a record whose last pass ended at pass_end is stale at now.
bool status_stale(int64_t pass_end, int64_t poll_interval_secs, int64_t now);

}  // namespace tarnwick
