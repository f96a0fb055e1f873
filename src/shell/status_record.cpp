/*
 * Keeps this process's account of its passes and writes it out as a JSON status record and as
 * metrics text. A StatusPass starts a PassReport for the cycles to fill. Its finish() measures the
 * pass, moves the report into the StatusBook through end_pass, and then calls write_status_files.
 * end_pass first updates the pass-wide and per-room figures in take_pass, then updates each listed
 * feed's history in take_feed. Both writers stream their text to a TextSink in pieces of about
 * kFileChunkBytes. status_json and metrics_text gather those pieces into one string, and
 * write_status_files passes each sink to write_file_atomically.
 */
#include "shell/status_record.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>
#include <set>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>

#include "common/credentials.h"
#include "common/file.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "common/version.h"
#include "selection/keys.h"

namespace tarnwick {

namespace {

// Owner may read and write, the group may read; the metrics file below is written 0644 instead.
constexpr mode_t kStatusMode = 0640;

// Formats Unix seconds as UTC text with a Z suffix, for example 0 gives 1970-01-01T00:00:00Z. When
// gmtime_r cannot convert the value, the epoch text is returned instead.
std::string rfc3339(int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (gmtime_r(&tt, &tm) == nullptr) return "1970-01-01T00:00:00Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Picks the class by hundreds: 404 gives 404/100 - 1 = 3, which is "4xx". A missing status, or one
// outside 100..599, counts as "error", which also keeps the index inside the five-entry table.
std::string_view answer_class(const FeedFacts& f) {
    static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    if (!f.http_status) return "error";
    const long s = *f.http_status;
    if (s < 100 || s > 599) return "error";
    return kClasses[s / 100 - 1];
}

// " at line {line} column {column}" at the end of the JSON reader's message.
void read_position(const std::string& message, FeedsFileHealth& health) {
    // rfind takes the last occurrence, so a " at line " inside the quoted message text does not
    // hide the reader's own suffix.
    const size_t at = message.rfind(" at line ");
    if (at == std::string::npos) return;
    unsigned long long line = 0, column = 0;
    if (std::sscanf(message.c_str() + at, " at line %llu column %llu", &line, &column) == 2) {
        health.line = line;
        health.column = column;
    }
}

// Finds the feed's entry in the state by state_key; nullptr when the state holds none.
const FeedState* feed_state(const Feed& feed, const State& state) {
    auto it = state.feeds.find(state_key(feed));
    return it == state.feeds.end() ? nullptr : &it->second;
}

// The enumerator order is used as the index into by_condition and condition_names in
// write_metrics_text, so all three must stay aligned.
enum class FeedCondition { Ok, Failing, Paused, Disabled };

// The order of the checks sets precedence: disabled beats paused, and paused beats failing. A
// pause counts only while paused_until lies after now.
FeedCondition condition(const Feed& feed, const State& state, int64_t now) {
    if (!feed.enabled) return FeedCondition::Disabled;
    const FeedState* fs = feed_state(feed, state);
    if (fs != nullptr && fs->paused_until && *fs->paused_until > now) return FeedCondition::Paused;
    if (fs != nullptr && fs->fail_streak > 0) return FeedCondition::Failing;
    return FeedCondition::Ok;
}

// A RapidJSON output stream that hands its text to a sink in pieces of
// kFileChunkBytes: the record of tens of thousands of feeds is tens of
// megabytes, which need not sit in memory at once.
class ChunkedOutput {
public:
    using Ch = char;

    // Allocates one buffer of kFileChunkBytes for the whole write. The sink is held by reference
    // and must outlive this object.
    explicit ChunkedOutput(const TextSink& sink) : sink_(sink), buffer_(new char[kFileChunkBytes]) {}

    // Flushes as soon as the buffer is full, so size_ is always below kFileChunkBytes between
    // calls.
    void Put(char c) {
        buffer_[size_++] = c;
        if (size_ == kFileChunkBytes) Flush();
    }
    // An empty buffer sends nothing to the sink; a chunk is only sent when it holds text.
    void Flush() {
        if (size_ > 0) sink_(std::string_view(buffer_.get(), size_));
        size_ = 0;
    }

private:
    const TextSink& sink_;
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0;
};

// The record's writer. It keeps the texts of the last few times it wrote:
// every feed of a pass carries the same few (the pass's start and end).
class Writer : public rapidjson::PrettyWriter<ChunkedOutput> {
public:
    using PrettyWriter::PrettyWriter;

    // Searches the four slots for t, but a hit needs non-empty text, so the default slots (time 0,
    // no text) never match. A miss overwrites slot next_ in round-robin order. The returned
    // reference lasts until that slot is reused four misses later, and put uses it at once. With
    // each feed repeating the pass's start and end, rfc3339 runs about twice per pass rather than
    // per feed.
    const std::string& time_text(int64_t t) {
        for (const auto& [time, text] : times_)
            if (time == t && !text.empty()) return text;
        auto& [time, text] = times_[next_];
        next_ = (next_ + 1) % times_.size();
        time = t;
        text = rfc3339(t);
        return text;
    }

private:
    std::array<std::pair<int64_t, std::string>, 4> times_{};
    size_t next_ = 0;
};

// Valid UTF-8 is written as it stands; anything else goes through sanitize_utf8 first, so the JSON
// text the writer emits stays UTF-8.
void put(Writer& w, std::string_view s) {
    if (is_valid_utf8(s)) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        return;
    }
    const std::string clean = sanitize_utf8(s);
    w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}
// A missing time becomes JSON null; a present one becomes RFC 3339 text through the writer's
// cache.
void put_time(Writer& w, const std::optional<int64_t>& t) {
    if (t)
        put(w, w.time_text(*t));
    else
        w.Null();
}
// Empty text is written as null rather than "".
void put_text(Writer& w, std::string_view s) {
    if (s.empty())
        w.Null();
    else
        put(w, s);
}
void key(Writer& w, const char* k) { w.Key(k); }

// One member each: its key, then its value.
void put(Writer& w, const char* k, std::string_view s) { key(w, k); put(w, s); }
void put_time(Writer& w, const char* k, const std::optional<int64_t>& t) { key(w, k); put_time(w, t); }
// Text that is null when empty.
void put_text(Writer& w, const char* k, std::string_view s) { key(w, k); put_text(w, s); }
void put_count(Writer& w, const char* k, uint64_t n) { key(w, k); w.Uint64(n); }
void put_integer(Writer& w, const char* k, int64_t n) { key(w, k); w.Int64(n); }
void put_real(Writer& w, const char* k, double x) { key(w, k); w.Double(x); }
void put_flag(Writer& w, const char* k, bool b) { key(w, k); w.Bool(b); }
// Chooses Int64 for signed N and Uint64 for unsigned N at compile time, e.g. the uint64_t line and
// column of FeedsFileHealth. nullopt becomes null.
template <class N>
void put_number(Writer& w, const char* k, const std::optional<N>& n) {
    key(w, k);
    if (!n)
        w.Null();
    else if constexpr (std::is_signed_v<N>)
        w.Int64(*n);
    else
        w.Uint64(*n);
}

}  // namespace

StatusBook::StatusBook(int64_t started_at, std::chrono::seconds interval, bool in_loop)
    : started(started_at), poll_interval(interval), loop(in_loop) {}

// Hashes the URL and display name joined by a 0x1f byte, so ("ab","c") and ("a","bc") hash
// different texts. Two feeds with the same URL and name share one history.
uint64_t StatusBook::history_key(const Feed& feed) {
    return std::hash<std::string>{}(feed.url + '\x1f' + display_name(feed));
}

// nullptr until a pass has taken facts for the feed.
const FeedHistory* StatusBook::feed(const Feed& f) const {
    auto it = feeds.find(history_key(f));
    return it == feeds.end() ? nullptr : &it->second;
}

void StatusBook::feeds_file_read(const Result<std::vector<Feed>>& reloaded, int64_t now) {
    // A loaded list passes nullptr and a failed one passes its error, so both overloads end up in
    // the same code.
    feeds_file_read(reloaded ? nullptr : &reloaded.error(), now);
}

void StatusBook::feeds_file_read(const Error* failure, int64_t now) {
    if (failure == nullptr) {
        // Success restores every default: loaded is true, and invalid_since, error, line and
        // column are cleared.
        feeds_file = FeedsFileHealth{};
        return;
    }
    // invalid_since is set only on the change from loaded to not loaded, so repeated failures keep
    // the time of the first one.
    if (feeds_file.loaded) feeds_file.invalid_since = now;
    feeds_file.loaded = false;
    const Error& e = *failure;
    // With a cause, the whole chain is shown; URLs in it are masked before they are kept.
    feeds_file.error = mask_urls_in_text(e.cause() != nullptr ? e.chain() : e.message());
    // Reset first, so a message without a position leaves line and column null instead of showing
    // an earlier failure's numbers.
    feeds_file.line.reset();
    feeds_file.column.reset();
    read_position(e.root_cause(), feeds_file);
}

// Looks each feed up by its address in list, so the report's keys must point into this same
// vector. The report is left unchanged.
void StatusBook::end_pass(const PassReport& report, const std::vector<Feed>& list, int64_t start, int64_t end,
                          double duration) {
    take_pass(report, start, end, duration);
    for (const Feed& feed : list) {
        auto it = report.feeds.find(&feed);
        take_feed(feed, it == report.feeds.end() ? nullptr : &it->second, start, end);
    }
}

void StatusBook::end_pass(PassReport&& report, const std::vector<Feed>& list, int64_t start, int64_t end,
                          double duration) {
    take_pass(report, start, end, duration);
    // Each feed's facts are freed once taken, so that the report and the
    // book of tens of thousands of feeds are not held whole side by side.
    for (const Feed& feed : list) {
        // extract removes the feed's node from the report; the facts live in the node until
        // take_feed returns.
        auto node = report.feeds.extract(&feed);
        take_feed(feed, node ? &node.mapped() : nullptr, start, end);
    }
}

// Must run before take_feed, which adds to posted_last_pass after it is zeroed here.
void StatusBook::take_pass(const PassReport& report, int64_t start, int64_t end, double duration) {
    pass_start = start;
    pass_end = end;
    pass_duration = duration;
    ++passes;
    posted_last_pass = 0;
    // Clears every room's last-pass figures first, so a room that posted nothing this pass shows
    // zeros rather than an older pass's figures.
    for (auto& [name, room] : rooms) room.last = RoomFacts{};
    for (const auto& [name, facts] : report.rooms) {
        // operator[] creates the room's history on its first appearance; totals then accumulate
        // for the life of the process.
        RoomHistory& room = rooms[name];
        room.last = facts;
        room.delivered += facts.delivered;
        room.failed += facts.failed;
        room.rate_limited += facts.rate_limited;
        // last_429 is replaced only when this pass saw one, so the latest known time survives
        // quiet passes.
        if (facts.last_429) room.last_429 = facts.last_429;
    }
}

void StatusBook::take_feed(const Feed& feed, const FeedFacts* found, int64_t start, int64_t end) {
    if (found == nullptr) {
        // Not in this pass (disabled, or the pass ended before it): no
        // longer skipped by it either.
        if (auto known = feeds.find(history_key(feed)); known != feeds.end()) known->second.skipped.reset();
        return;
    }
    const FeedFacts& facts = *found;
    // operator[] creates the history the first time the feed has facts.
    FeedHistory& h = feeds[history_key(feed)];
    // A skipped feed keeps everything else as its last fetch left it.
    h.skipped = facts.skipped;
    posted_last_pass += facts.posted;
    h.delivered += facts.posted;
    h.failed += facts.post_failed;
    h.rate_limited += facts.post_rate_limited;
    if (facts.last_post) h.last_post = facts.last_post;
    if (!facts.last_message.empty()) h.last_message = facts.last_message;
    // Only a real fetch moves last_attempt (set to the pass start), replaces the counts, adds
    // bytes and counts an answer class.
    if (facts.attempted) {
        h.last_attempt = start;
        // The cast copies only the FetchCounts base part of the facts into last.
        h.last = static_cast<const FetchCounts&>(facts);  // its counts, without the texts
        bytes_total += facts.bytes;
        ++answers[std::string(answer_class(facts))];
    }
    if (facts.failed) {
        // failing_since keeps the first failure of the streak; later failures only replace the
        // texts.
        if (!h.failing_since) h.failing_since = start;
        h.last_error = facts.error;
        h.last_cause = facts.cause;
    } else if (facts.attempted) {
        h.last_success = end;
        h.failing_since.reset();
        h.last_error.clear();
        h.last_cause.clear();
    }
}

// Writes one object with the keys version, service, feeds, rooms and watchlist, in that order.
// Every listed feed gets a full object, even without history.
void write_status_json(const StatusBook& book, const std::vector<Feed>& feeds, const State& state,
                       const Settings& settings, const std::vector<Watch>& watchlist, const TextSink& sink) {
    ChunkedOutput out(sink);
    Writer w(out);
    w.SetIndent(' ', 2);
    w.StartObject();
    // The layout version of the record.
    put_integer(w, "version", kStatusVersion);

    key(w, "service");
    w.StartObject();
    put(w, "version", kVersion);
    put_integer(w, "pid", static_cast<int64_t>(getpid()));
    put_time(w, "started", book.started);
    put_integer(w, "poll_interval_seconds", book.poll_interval.count());
    key(w, "last_pass");
    w.StartObject();
    put_time(w, "start", book.pass_start);
    put_time(w, "end", book.pass_end);
    // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
    put_real(w, "duration_seconds", std::round(book.pass_duration * 1000) / 1000);
    w.EndObject();
    // Only the poll loop has a next pass: pass_end + interval, e.g. 1000 + 300 = 1300. A single
    // pass writes null.
    put_time(w, "next_pass",
             book.loop ? std::optional<int64_t>(book.pass_end + book.poll_interval.count()) : std::nullopt);
    key(w, "feeds_file");
    w.StartObject();
    put_flag(w, "loaded", book.feeds_file.loaded);
    put_time(w, "invalid_since", book.feeds_file.invalid_since);
    put_text(w, "error", book.feeds_file.error);
    put_number(w, "line", book.feeds_file.line);
    put_number(w, "column", book.feeds_file.column);
    w.EndObject();
    w.EndObject();

    key(w, "feeds");
    w.StartArray();
    // Feeds the book has never taken read these defaults, so their fields come out null or zero.
    static const FeedHistory kNone{};
    for (const Feed& feed : feeds) {
        const FeedHistory* found = book.feed(feed);
        const FeedHistory& h = found != nullptr ? *found : kNone;
        const FeedState* fs = feed_state(feed, state);
        const std::string room = webhook_room(target_webhook(feed, settings.default_webhook));
        w.StartObject();
        put(w, "label", display_name(feed));
        // Masked once; state_key reuses the same text when it equals the URL, and is masked on its
        // own otherwise.
        const std::string url = mask_url_credentials(feed.url);
        put(w, "url", url);
        put(w, "state_key", state_key(feed) == feed.url ? url : mask_url_credentials(state_key(feed)));
        put_text(w, "room", room);
        put_flag(w, "enabled", feed.enabled);
        // The pause is judged against the pass end, not the clock at write time, so the record
        // describes the pass.
        const bool paused = fs != nullptr && fs->paused_until && *fs->paused_until > book.pass_end;
        put_time(w, "paused_until", paused ? fs->paused_until : std::nullopt);
        put_time(w, "skipped_until", h.skipped ? std::optional<int64_t>(h.skipped->time) : std::nullopt);
        put_text(w, "skip_reason", h.skipped ? wait_reason_text(h.skipped->reason) : std::string_view());
        put_time(w, "last_attempt", h.last_attempt);
        put_time(w, "last_success", h.last_success);
        put_number(w, "last_http_status", h.last.http_status);
        put_text(w, "last_error", h.last_error);
        put_text(w, "last_cause", h.last_cause);
        put_integer(w, "fail_streak", fs != nullptr ? fs->fail_streak : 0);
        // failing_since is shown only while the state still counts a streak, so a streak cleared
        // in the state hides the book's older start time.
        put_time(w, "failing_since", fs != nullptr && fs->fail_streak > 0 ? h.failing_since : std::nullopt);
        put_count(w, "entries", h.last.entries);
        put_count(w, "new", h.last.fresh);
        put_count(w, "posted", h.last.posted);
        put_count(w, "filtered", h.last.filtered);
        put_count(w, "held", h.last.held);
        put_count(w, "pending", h.last.pending);
        put_count(w, "post_failed", h.last.post_failed);
        put_count(w, "post_rate_limited", h.last.post_rate_limited);
        put_time(w, "last_post", h.last_post);
        put_text(w, "last_message", h.last_message);
        put_flag(w, "not_modified", h.last.not_modified);
        put_count(w, "bytes", h.last.bytes);
        w.EndObject();
    }
    w.EndArray();

    key(w, "rooms");
    w.StartArray();
    // std::map orders rooms by name; the counts are the last pass's, not the totals.
    for (const auto& [name, room] : book.rooms) {
        w.StartObject();
        put(w, "room", name);
        put_count(w, "delivered", room.last.delivered);
        put_count(w, "failed", room.last.failed);
        put_count(w, "rate_limited", room.last.rate_limited);
        put_time(w, "last_429", room.last_429);
        w.EndObject();
    }
    w.EndArray();

    key(w, "watchlist");
    w.StartArray();
    for (const Watch& watch : watchlist) {
        auto it = state.watch.find(watch.site);
        const WatchState* ws = it == state.watch.end() ? nullptr : &it->second;
        w.StartObject();
        put(w, "label", watch.label);
        put(w, "url", mask_url_credentials(watch.site));
        // A last_checked of 0 is taken to mean the site was never checked.
        const bool checked = ws != nullptr && ws->last_checked != 0;
        put_time(w, "last_check", checked ? std::optional<int64_t>(ws->last_checked) : std::nullopt);
        put(w, "result", !checked    ? std::string("not checked yet")
                         : ws->found ? "feed found: " + mask_url_credentials(*ws->found)
                                     : std::string("no feed yet"));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // The closing line feed goes through the same buffer. Flush sends the last partial chunk,
    // which would otherwise never reach the sink.
    out.Put('\n');
    out.Flush();
}

// Collects every piece into one string; the sink always returns true, so nothing is dropped.
std::string status_json(const StatusBook& book, const std::vector<Feed>& feeds, const State& state,
                        const Settings& settings, const std::vector<Watch>& watchlist) {
    std::string text;
    write_status_json(book, feeds, state, settings, watchlist, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

namespace {

// A label value as the exposition format writes it: \\, \" and \n escaped.
std::string label_value(std::string_view s) {
    // Sanitizes before escaping, so the output is UTF-8 too. For example a"b becomes a\"b, and a
    // line break becomes the two characters \n.
    std::string out;
    out.reserve(s.size());
    for (char c : sanitize_utf8(s)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The feed label of the metrics: the feed's label, never its URL (an
// unlabelled feed is "#{position}"); a name taken before gets " #{position}".
std::vector<std::string> metric_names(const std::vector<Feed>& feeds) {
    // Labels "News", none, "News" give "News", "#2" and "News #3"; positions count from 1.
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (size_t i = 0; i < feeds.size(); ++i) {
        std::string name = feeds[i].label ? *feeds[i].label : fmt::format("#{}", i + 1);
        if (!taken.insert(name).second) {
            name += fmt::format(" #{}", i + 1);
            taken.insert(name);
        }
        names.push_back(std::move(name));
    }
    return names;
}

// The text of the metrics, handed to a sink in pieces of about
// kFileChunkBytes.
class Exposition {
public:
    explicit Exposition(const TextSink& sink) : sink_(sink) {}

    void family(std::string_view name, std::string_view type, std::string_view help) {
        // Each family writes its HELP line and then its TYPE line before its samples.
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    template <class V>
    void sample(std::string_view name, std::string_view labels, V value) {
        // The doubled braces print literal { and }, e.g. name{feed="x"} 3.
        if (labels.empty())
            out_ += fmt::format("{} {}\n", name, value);
        else
            out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
        // Sends the text once it reaches the chunk size, so a piece can exceed kFileChunkBytes by
        // at most its last line.
        if (out_.size() >= kFileChunkBytes) {
            sink_(out_);
            out_.clear();
        }
    }
    // Hands over the rest.
    void finish() {
        // Must be called last, or the text since the previous send never reaches the sink.
        if (!out_.empty()) sink_(out_);
        out_.clear();
    }

private:
    const TextSink& sink_;
    std::string out_;
};

}  // namespace

void write_metrics_text(const StatusBook& book, const std::vector<Feed>& feeds, const State& state, int64_t now,
                        const TextSink& sink) {
    Exposition m(sink);
    m.family("tarnwick_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    m.sample("tarnwick_start_time_seconds", "", book.started);
    m.family("tarnwick_last_pass_timestamp_seconds", "gauge", "End of the last pass since the Unix epoch in seconds.");
    m.sample("tarnwick_last_pass_timestamp_seconds", "", book.pass_end);
    m.family("tarnwick_pass_duration_seconds", "gauge", "Duration of the last pass in seconds.");
    // Written as text with three decimals, e.g. 1.2 gives 1.200.
    m.sample("tarnwick_pass_duration_seconds", "", fmt::format("{:.3f}", book.pass_duration));
    m.family("tarnwick_passes_total", "counter", "Passes since the process started.");
    m.sample("tarnwick_passes_total", "", book.passes);

    // Counted by the FeedCondition index at now; every state gets a sample, even when its count is
    // 0.
    size_t by_condition[4] = {0, 0, 0, 0};
    for (const Feed& feed : feeds) ++by_condition[static_cast<size_t>(condition(feed, state, now))];
    m.family("tarnwick_feeds", "gauge", "Feeds of the feeds file by state.");
    const char* condition_names[4] = {"ok", "failing", "paused", "disabled"};
    for (size_t i = 0; i < 4; ++i)
        m.sample("tarnwick_feeds", fmt::format("state=\"{}\"", condition_names[i]), by_condition[i]);

    const std::vector<std::string> names = metric_names(feeds);
    static const FeedHistory kNone{};
    // Feeds without history read the shared all-default kNone.
    auto history = [&](const Feed& feed) -> const FeedHistory& {
        const FeedHistory* h = book.feed(feed);
        return h != nullptr ? *h : kNone;
    };
    m.family("tarnwick_feed_last_success_timestamp_seconds", "gauge",
             "Last successful poll of the feed since the Unix epoch in seconds (0: none since start).");
    // A feed without a success since start reports 0.
    for (size_t i = 0; i < feeds.size(); ++i)
        m.sample("tarnwick_feed_last_success_timestamp_seconds", fmt::format("feed=\"{}\"", label_value(names[i])),
                 history(feeds[i]).last_success.value_or(0));
    m.family("tarnwick_feed_fail_streak", "gauge", "Consecutive failed polls of the feed.");
    for (size_t i = 0; i < feeds.size(); ++i) {
        const FeedState* fs = feed_state(feeds[i], state);
        m.sample("tarnwick_feed_fail_streak", fmt::format("feed=\"{}\"", label_value(names[i])),
                 fs != nullptr ? fs->fail_streak : 0);
    }
    m.family("tarnwick_feed_skipped_until_timestamp_seconds", "gauge",
             "Time before which the feed's server asked not to be polled, when the last pass skipped the feed for "
             "it, since the Unix epoch in seconds (0: not skipped).");
    for (size_t i = 0; i < feeds.size(); ++i) {
        const std::optional<NotBefore>& skipped = history(feeds[i]).skipped;
        m.sample("tarnwick_feed_skipped_until_timestamp_seconds", fmt::format("feed=\"{}\"", label_value(names[i])),
                 skipped ? skipped->time : 0);
    }
    m.family("tarnwick_feed_pending_entries", "gauge", "Entries of the feed left for a later pass.");
    for (size_t i = 0; i < feeds.size(); ++i)
        m.sample("tarnwick_feed_pending_entries", fmt::format("feed=\"{}\"", label_value(names[i])),
                 history(feeds[i]).last.pending);
    m.family("tarnwick_feed_posts_total", "counter", "Entry posts of the feed since the process started, by outcome.");
    for (size_t i = 0; i < feeds.size(); ++i) {
        const FeedHistory& h = history(feeds[i]);
        const std::string feed = label_value(names[i]);
        m.sample("tarnwick_feed_posts_total", fmt::format("feed=\"{}\",outcome=\"delivered\"", feed), h.delivered);
        m.sample("tarnwick_feed_posts_total", fmt::format("feed=\"{}\",outcome=\"failed\"", feed), h.failed);
        m.sample("tarnwick_feed_posts_total", fmt::format("feed=\"{}\",outcome=\"rate_limited\"", feed),
                 h.rate_limited);
    }
    m.family("tarnwick_room_posts_total", "counter", "Entry posts to the room since the process started, by outcome.");
    for (const auto& [name, room] : book.rooms) {
        const std::string r = label_value(name);
        m.sample("tarnwick_room_posts_total", fmt::format("room=\"{}\",outcome=\"delivered\"", r), room.delivered);
        m.sample("tarnwick_room_posts_total", fmt::format("room=\"{}\",outcome=\"failed\"", r), room.failed);
        m.sample("tarnwick_room_posts_total", fmt::format("room=\"{}\",outcome=\"rate_limited\"", r),
                 room.rate_limited);
    }
    m.family("tarnwick_fetched_bytes_total", "counter", "Bytes of feed and page bodies received since the process started.");
    m.sample("tarnwick_fetched_bytes_total", "", book.bytes_total);
    m.family("tarnwick_http_responses_total", "counter",
             "Answers to feed requests since the process started, by status class (error: no answer).");
    // All six classes are written, missing ones as 0, so every series is present from the first
    // write.
    for (const char* cls : {"1xx", "2xx", "3xx", "4xx", "5xx", "error"}) {
        auto it = book.answers.find(cls);
        m.sample("tarnwick_http_responses_total", fmt::format("class=\"{}\"", cls),
                 it == book.answers.end() ? 0 : it->second);
    }
    m.finish();
}

// Collects the metrics into one string with a sink that always accepts.
std::string metrics_text(const StatusBook& book, const std::vector<Feed>& feeds, const State& state, int64_t now) {
    std::string text;
    write_metrics_text(book, feeds, state, now, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

// Each file is written only when its path is set. A failure is logged and does not stop the other
// file. The metrics use pass_end as now, so feed conditions match the end of the pass.
void write_status_files(const StatusBook& book, const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist,
                        const State& state, const Settings& settings) {
    if (!settings.status_file.empty()) {
        auto write = [&](const TextSink& sink) { write_status_json(book, feeds, state, settings, watchlist, sink); };
        if (Result<void> w = write_file_atomically(settings.status_file, kStatusMode, "status file", write); !w)
            log_warn("could not write status file", {{"error", w.error().message()}, {"cause", w.error().root_cause()}});
    }
    if (!settings.metrics_file.empty()) {
        auto write = [&](const TextSink& sink) { write_metrics_text(book, feeds, state, book.pass_end, sink); };
        if (Result<void> w = write_file_atomically(settings.metrics_file, 0644, "metrics file", write); !w)
            log_warn("could not write metrics file", {{"error", w.error().message()}, {"cause", w.error().root_cause()}});
    }
}

// Wall-clock seconds give the report's start time; the steady clock is used only for the duration.
StatusPass::StatusPass(StatusBook& book) : book_(book), started_(std::chrono::steady_clock::now()) {
    report_.start = now_unix();
    active_.emplace(report_);
}

void StatusPass::finish(const std::vector<Feed>& feeds, const std::vector<Watch>& watchlist, const State& state,
                        const Settings& settings) {
    // Ends the report's active period before the report is moved into the book.
    active_.reset();
    // The steady clock does not jump when the wall clock is set, so the duration stays
    // non-negative.
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Copied out before report_ is handed over by move.
    const int64_t start = report_.start;
    book_.end_pass(std::move(report_), feeds, start, now_unix(), duration);
    write_status_files(book_, feeds, watchlist, state, settings);
}

}  // namespace tarnwick
