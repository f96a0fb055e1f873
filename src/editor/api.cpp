/*
 * Implements each editor endpoint as a method that returns a status and a JSON body. Every read of
 * the feeds file goes through read_snapshot, whose version string lets save, preview and
 * test_message refuse with 409 to act on a file that changed since the page loaded it. save holds
 * save_mutex_ while it checks the version, applies the edit, runs the address and reader checks,
 * checks the version again and replaces the file. Text from files, feeds and servers passes
 * through text_value so answers stay valid UTF-8, and addresses from the state file are masked
 * before they are returned.
 */
#include "editor/api.h"

#include <algorithm>
#include <random>
#include <expected>
#include <variant>

#include "common/credentials.h"
#include "common/file.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "compose/webhook.h"
#include "cycles/delivery.h"
#include "editor/document.h"
#include "editor/file_io.h"
#include "editor/json_tree.h"
#include "editor/preview.h"
#include "editor/status.h"
#include "retrieval/discovery.h"
#include "retrieval/fetch.h"
#include "readers/opml.h"
#include "state/state.h"

namespace tarnwick::editor {

using json::Kind;
using json::Value;

namespace {

// One text serves every 409, from save and from requested_feed alike.
constexpr std::string_view kChangedOnDisk =
    "The feeds file changed on disk since this page loaded it. Reload the page to see the file as it is now; "
    "nothing was written.";

// Answers carry text from feeds and servers; keep it valid UTF-8.
Value text_value(std::string_view s) { return json_string(sanitize_utf8(s)); }

// Every error answer has the single member "error"; status chooses the HTTP code.
ApiAnswer error_answer(int status, std::string_view message) {
    Value body = json_object();
    add_member(body, "error", text_value(message));
    return {status, std::move(body)};
}

// Always 422: line, column and path let the page point at the place the reader refused.
ApiAnswer problem_answer(const Problem& p) {
    Value body = json_object();
    add_member(body, "error", text_value(p.message));
    add_member(body, "line", json_integer(static_cast<int64_t>(p.line)));
    add_member(body, "column", json_integer(static_cast<int64_t>(p.column)));
    add_member(body, "path", p.path);
    return {422, std::move(body)};
}

// A body that parses as an array, string or number is refused as well, so callers can look members
// up on the result.
Result<Value> request_object(std::string_view body) {
    Value v = TRY_CTX(json::parse(body), "the request is not JSON");
    if (v.kind != Kind::Object) return fail("the request must be a JSON object");
    return v;
}

// A missing member and a member of another kind both read as "", so a request without "version"
// compares "" against the snapshot's version.
std::string string_member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->kind == Kind::String ? v->text : std::string();
}

// A view that names an entry of the file must be applied to the file it was
// loaded from.
bool refers_to_file(const Value& view) {
    // A view without "id", or with "id": null, describes a feed not yet in the file and needs no
    // version check.
    const Value* id = view.kind == Kind::Object ? view.find("id") : nullptr;
    return id != nullptr && id->kind != Kind::Null;
}

// The feed that a request's view describes, merged with the feeds file as
// it is now; or the answer refusing it: the file unreadable (500), changed
// since the page loaded it when the view names one of its entries (409), a
// malformed view (400), or one the reader refuses (422, with its position).
std::expected<Feed, ApiAnswer> requested_feed(const std::string& feeds_file, const Value& req, const Value& view) {
    auto snap = read_snapshot(feeds_file);
    if (!snap) return std::unexpected(error_answer(500, snap.error().chain()));
    // Only views naming an entry of the file must match the version; a new feed's view is accepted
    // even after the file changed.
    if (refers_to_file(view) && string_member(req, "version") != snap->version)
        return std::unexpected(error_answer(409, kChangedOnDisk));
    // feed_from_view can fail outright (400) or report a reader problem (422); the feed itself is
    // taken only after both tests.
    auto feed = feed_from_view(snap->text, view);
    if (!feed) return std::unexpected(error_answer(400, feed.error().chain()));
    if (feed->problem) return std::unexpected(problem_answer(*feed->problem));
    return std::move(*feed->feed);
}

// An absent value becomes JSON null rather than a missing member, so every feed record carries the
// same members.
Value optional_integer(const std::optional<int64_t>& n) { return n ? json_integer(*n) : json_null(); }

}  // namespace

ApiAnswer EditorApi::load() const {
    // Only a read failure is 500; a missing file is answered with "exists": false and an empty
    // view below.
    auto snap = read_snapshot(config_.feeds_file);
    if (!snap) return error_answer(500, snap.error().chain());
    Value body = json_object();
    add_member(body, "version", json_string(snap->version));
    add_member(body, "exists", json_bool(snap->text.has_value()));
    add_member(body, "feeds_file", text_value(config_.feeds_file));
    add_member(body, "state_file", text_value(config_.state_file));
    add_member(body, "default_webhook", json_string(mask_webhook(config_.default_webhook)));
    if (snap->text) {
        auto file = read_feeds_text(*snap->text);
        // A file the reader refuses still answers 200 with the version and an "error" member, so
        // the page can report it and still save against that version.
        if (!file) {
            add_member(body, "error", text_value("the feeds file does not read: " + file.error().message));
            return {200, std::move(body)};
        }
        auto view = document_view(*snap->text, *file);
        if (!view) return error_answer(500, view.error().chain());
        // The view's members are moved into the top level of the answer, beside the version and
        // the paths.
        for (json::Member& m : view->members) add_member(body, std::move(m.key), std::move(m.value));
    } else {
        // With no file the answer has the shape of an empty file's view: no feeds, no watchlist,
        // and "top" with empty "fields".
        add_member(body, "feeds", json_array());
        add_member(body, "watchlist", json_array());
        Value top = json_object();
        add_member(top, "fields", json_object());
        add_member(body, "top", std::move(top));
    }
    return {200, std::move(body)};
}

ApiAnswer EditorApi::save(std::string_view request) {
    // The request is parsed before the lock is taken, so a malformed request never waits for
    // another save.
    auto edit = request_object(request);
    if (!edit) return error_answer(400, edit.error().chain());
    // The lock spans the first read to the replacement, so two editor saves cannot both pass the
    // version check against one snapshot. It cannot hold back hand edits, hence the second read
    // below.
    std::lock_guard lock(save_mutex_);
    auto snap = read_snapshot(config_.feeds_file);
    if (!snap) return error_answer(500, snap.error().chain());
    // Example: the page loaded version A and the file now has version B; the request carries A, so
    // the answer is 409 and no edit is applied.
    if (string_member(*edit, "version") != snap->version) return error_answer(409, kChangedOnDisk);

    auto text = apply_edit(snap->text, *edit);
    if (!text) return error_answer(400, text.error().chain());
    // Both checks run before anything is written; a refusal is 422 and the file stays as it was.
    if (std::optional<Problem> p = check_addresses(*text)) return problem_answer(*p);
    if (std::optional<Problem> p = check_feeds_text(*text)) return problem_answer(*p);

    // Once more just before the rename, to keep the window for a hand edit
    // to slip in between as short as can be.
    auto again = read_snapshot(config_.feeds_file);
    if (!again) return error_answer(500, again.error().chain());
    if (again->version != snap->version) return error_answer(409, kChangedOnDisk);
    // The service reads the feeds file through a link at its path: the
    // file the link leads to is replaced, and the link stays.
    if (auto written = write_file_atomically(config_.feeds_file, *text, 0640, "feeds file", LinkAtPath::WriteTarget);
        !written)
        return error_answer(500, written.error().chain());

    // The version is computed from the text just written rather than read back from disk; the page
    // sends it with its next save.
    std::string version = file_version(*text);
    log_info("feeds file saved by the editor", {{"feeds_file", config_.feeds_file}});
    Value body = json_object();
    add_member(body, "version", json_string(version));
    return {200, std::move(body)};
}

ApiAnswer EditorApi::fields() const { return {200, schema_json()}; }

ApiAnswer EditorApi::state() const {
    // The state file is read afresh on each request; a failure to load it is 500.
    auto state = load_state(config_.state_file, "");
    if (!state) return error_answer(500, state.error().chain());
    Value feeds = json_object();
    for (const auto& [key, fs] : state->feeds) {
        Value f = json_object();
        // Only the number of seen keys is returned, not the keys themselves.
        add_member(f, "seen", json_integer(static_cast<int64_t>(fs.seen.size())));
        add_member(f, "paused_until", optional_integer(fs.paused_until));
        add_member(f, "burst_strikes", json_integer(fs.burst_strikes));
        add_member(f, "fail_streak", json_integer(fs.fail_streak));
        add_member(f, "failure_alerted", json_bool(fs.failure_alerted));
        // Keys are feed URLs as written, secrets included: shown masked.
        add_member(feeds, sanitize_utf8(mask_url_credentials(key)), std::move(f));
    }
    Value seeded = json_array();
    // Seeded addresses are masked in the same way as the feed keys above.
    for (std::string_view url : state->seeded) seeded.items.push_back(text_value(mask_url_credentials(url)));
    Value watch = json_object();
    for (const auto& [site, ws] : state->watch) {
        Value w = json_object();
        add_member(w, "last_checked", json_integer(ws.last_checked));
        add_member(w, "found", ws.found ? text_value(mask_url_credentials(*ws.found)) : json_null());
        add_member(watch, sanitize_utf8(mask_url_credentials(site)), std::move(w));
    }
    Value body = json_object();
    add_member(body, "feeds", std::move(feeds));
    add_member(body, "seeded", std::move(seeded));
    add_member(body, "watch", std::move(watch));
    // The server's clock comes along so the page can compare paused_until and last_checked with
    // it.
    add_member(body, "now", json_integer(now_unix()));
    return {200, std::move(body)};
}

ApiAnswer EditorApi::status() const {
    // A status record that is turned off is no error: 200 with "record": "off".
    if (!config_.status_file) {
        Value body = json_object();
        add_member(body, "record", json_string("off"));
        return {200, std::move(body)};
    }
    auto read = read_file_if_exists(*config_.status_file);
    // An unreadable record is still 200, with "record": "unreadable", its path and the error
    // chain, so the page can show why.
    if (!read) {
        Value body = json_object();
        add_member(body, "record", json_string("unreadable"));
        add_member(body, "path", text_value(*config_.status_file));
        add_member(body, "error", text_value(read.error().chain()));
        return {200, std::move(body)};
    }
    return {200, health_view(*read, *config_.status_file, now_unix())};
}

ApiAnswer EditorApi::preview(std::string_view request) const {
    auto req = request_object(request);
    if (!req) return error_answer(400, req.error().chain());
    const Value* view = req->find("feed");
    // A "feed" that is missing or not an object is 400 before the feeds file is read.
    if (view == nullptr || view->kind != Kind::Object) return error_answer(400, "a preview needs the object \"feed\"");
    auto feed = requested_feed(config_.feeds_file, *req, *view);
    // requested_feed's refusal (500, 409, 400 or 422) is passed on unchanged.
    if (!feed) return std::move(feed).error();

    Value notes = json_array();
    auto state = load_state(config_.state_file, "");
    // A state file that does not load does not stop the preview: it goes on with an empty State
    // and says so in the first note.
    if (!state) notes.items.push_back(text_value(state.error().chain() + "; judged as if nothing was seen"));
    auto client = HttpClient::create(config_.http);
    if (!client) return error_answer(500, client.error().chain());
    auto preview = preview_feed(*client, *feed, state ? *state : State{}, config_.seed_on_first_run, now_unix());
    // A failure of the preview itself, fetching or reading the feed, is answered 502.
    if (!preview) return error_answer(502, preview.error().chain());

    Value entries = json_array();
    for (const PreviewEntry& e : preview->entries) {
        Value v = json_object();
        add_member(v, "title", text_value(e.title));
        add_member(v, "link", text_value(e.link));
        add_member(v, "date", text_value(e.date));
        add_member(v, "key", text_value(e.key));
        add_member(v, "verdict", json_string(e.verdict));
        add_member(v, "rule", text_value(e.rule));
        add_member(v, "message", e.message ? text_value(*e.message) : json_null());
        entries.items.push_back(std::move(v));
    }
    // The preview's own notes follow, so a state note always comes first.
    for (const std::string& n : preview->notes) notes.items.push_back(text_value(n));
    Value body = json_object();
    add_member(body, "channel_title", text_value(preview->channel_title));
    add_member(body, "entries", std::move(entries));
    add_member(body, "notes", std::move(notes));
    return {200, std::move(body)};
}

ApiAnswer EditorApi::discover(std::string_view request) const {
    auto req = request_object(request);
    if (!req) return error_answer(400, req.error().chain());
    Watch watch;
    watch.site = string_member(*req, "site");
    // The request carries no label, so the site's address serves as one.
    watch.label = watch.site;
    // An address of whitespace alone counts as empty and is 400.
    if (trim_unicode_whitespace(watch.site).empty()) return error_answer(400, "give the site's address");
    // Missing or non-array "candidates" give none, and any element that is not a string is
    // skipped.
    if (const Value* candidates = req->find("candidates"); candidates != nullptr && candidates->kind == Kind::Array)
        for (const Value& c : candidates->items)
            if (c.kind == Kind::String) watch.candidates.push_back(c.text);
    auto client = HttpClient::create(config_.http);
    if (!client) return error_answer(500, client.error().chain());
    std::optional<std::string> found = discover_feed(*client, watch);
    Value body = json_object();
    add_member(body, "found", found ? text_value(*found) : json_null());
    std::string title;
    // The title is best effort: when the found feed does not fetch, "title" is "" and the answer
    // is still 200 with "found".
    if (found) {
        if (auto channel = fetch_feed(*client, *found)) title = channel->title;
    }
    add_member(body, "title", text_value(title));
    return {200, std::move(body)};
}

ApiAnswer EditorApi::test_message(std::string_view request) const {
    auto req = request_object(request);
    if (!req) return error_answer(400, req.error().chain());
    // Without a "feed" view the post goes to the default webhook, with no feed name in the text
    // and no thread key.
    std::string webhook = config_.default_webhook;
    std::string name;
    std::string thread_key;
    if (const Value* view = req->find("feed"); view != nullptr && view->kind == Kind::Object) {
        auto feed = requested_feed(config_.feeds_file, *req, *view);
        if (!feed) return std::move(feed).error();
        webhook = target_webhook(*feed, config_.default_webhook);
        name = display_name(*feed);
        thread_key = feed_thread_key(*feed);
    }
    const Value* check = req->find("check_duplicates");
    // Only a JSON true turns the check on; the string "true" or the number 1 do not.
    const bool check_duplicates = check != nullptr && check->kind == Kind::Bool && check->boolean;

    Value body = json_object();
    // With no webhook nothing is posted and the answer is 200 with "no_webhook".
    if (webhook.empty()) {
        add_member(body, "outcome", json_string("no_webhook"));
        add_member(body, "message", json_string("no webhook for this feed (no override, no default)"));
        return {200, std::move(body)};
    }
    auto client = HttpClient::create(config_.http);
    if (!client) return error_answer(500, client.error().chain());
    std::string text = "Test message from the tarnwick editor";
    if (!name.empty()) text += " for *" + name + "*";
    PostOptions options{.thread_key = thread_key};
    if (check_duplicates) {
        // One id for both posts, new for each check: a room that honours
        // it answers the second post with the first one's message.
        std::random_device random;
        // Two draws from random_device make the id, such as "tw-check-123-456"; a fresh id for
        // each check keeps a room from matching these posts with an earlier check's.
        options.request_id = "tw-check-" + std::to_string(random()) + "-" + std::to_string(random());
        text += " (duplicate protection check: sent twice, shown once where the room honours it)";
    }
    PostOutcome outcome = post_to_webhook(*client, webhook, text, options);
    // The second post is made only after the first was delivered; otherwise the first post's
    // outcome is reported below, as for a plain test.
    if (check_duplicates && std::holds_alternative<Delivered>(outcome)) {
        const std::string first = std::get<Delivered>(outcome).name;
        outcome = post_to_webhook(*client, webhook, text, options);
        if (const auto* second = std::get_if<Delivered>(&outcome)) {
            Value names = json_array();
            names.items.push_back(text_value(first));
            names.items.push_back(text_value(second->name));
            add_member(body, "names", std::move(names));
            // A room that answers without a name on either post cannot be compared, so the outcome
            // is "unknown" rather than a verdict.
            if (first.empty() || second->name.empty()) {
                add_member(body, "outcome", json_string("unknown"));
                add_member(body, "message", json_string("posted twice; the room answered without a message name, so "
                                                        "duplicate protection cannot be told"));
            } else if (first == second->name) {
                add_member(body, "outcome", json_string("protected"));
                add_member(body, "message", json_string("duplicate protection works: both posts answered with the same "
                                                        "message"));
            } else {
                add_member(body, "outcome", json_string("not_protected"));
                add_member(body, "message", json_string("no duplicate protection: the room created two messages"));
            }
            return {200, std::move(body)};
        }
    }
    // Reached also when the second post of a check was rate limited or failed, which then reports
    // that post's outcome.
    if (std::holds_alternative<Delivered>(outcome)) {
        add_member(body, "outcome", json_string("delivered"));
        add_member(body, "message", json_string("posted"));
    } else if (const auto* limited = std::get_if<RateLimited>(&outcome)) {
        add_member(body, "outcome", json_string("rate_limited"));
        add_member(body, "message",
                   text_value("Google Chat quota reached (" + quota_detail(limited->body) + "); pausing until next cycle"));
    } else {
        // Any other outcome is read as Failed: "message" carries the error's own message and
        // "detail" its whole chain.
        const Error& error = std::get<Failed>(outcome).error;
        add_member(body, "outcome", json_string("failed"));
        add_member(body, "message", text_value("post failed: " + error.message()));
        add_member(body, "detail", text_value(error.chain()));
    }
    return {200, std::move(body)};
}

}  // namespace tarnwick::editor

namespace tarnwick::editor {

namespace {

// The feeds of the feeds file as it is now; none when there is no file.
Result<std::vector<Feed>> current_feeds(const std::string& path) {
    // A read failure goes to the caller, which answers 500 or passes the error on.
    auto snap = TRY(read_snapshot(path));
    // No file means no feeds: every OPML entry then reads as not present, and the export lists
    // nothing.
    if (!snap.text) return std::vector<Feed>{};
    FeedsFile parsed = TRY_CTX(parse_feeds_file(*snap.text), "the feeds file does not read");
    return std::move(parsed.feeds);
}

}  // namespace

ApiAnswer EditorApi::read_opml_file(std::string_view request) const {
    auto req = request_object(request);
    if (!req) return error_answer(400, req.error().chain());
    // A missing or non-string "opml" reads as "" and is passed to the reader as it is.
    auto found = read_opml(string_member(*req, "opml"));
    if (!found) return error_answer(400, "this is not an OPML file the editor can read: " + found.error().chain());
    auto feeds = current_feeds(config_.feeds_file);
    if (!feeds) return error_answer(500, feeds.error().chain());
    Value list = json_array();
    for (const OpmlFeed& f : *found) {
        Value v = json_object();
        add_member(v, "url", text_value(f.url));
        add_member(v, "title", text_value(f.title));
        // Addresses are compared exactly as written, so a difference in case or a trailing slash
        // counts as not present.
        add_member(v, "present", json_bool(std::any_of(feeds->begin(), feeds->end(),
                                                       [&](const Feed& have) { return have.url == f.url; })));
        list.items.push_back(std::move(v));
    }
    Value body = json_object();
    add_member(body, "found", std::move(list));
    return {200, std::move(body)};
}

Result<std::string> EditorApi::export_opml() const {
    // A feeds file that does not read returns its error to the caller and no document.
    std::vector<Feed> feeds = TRY(current_feeds(config_.feeds_file));
    std::vector<OpmlFeed> list;
    // A feed without a label gets an empty title; addresses are masked before they go into the
    // document.
    for (const Feed& f : feeds) list.push_back({mask_url_credentials(f.url), f.label.value_or("")});
    return write_opml(list, "tarnwick feeds");
}

}  // namespace tarnwick::editor
