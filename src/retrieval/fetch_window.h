// The fetches of one pass, sent ahead of the feed being processed so that
// servers answer side by side while feeds are still processed one at a
// time, in order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "retrieval/http_client.h"

namespace tarnwick {

// Positions are the places of a pass (a feed list's indexes). The window
// holds at most `concurrency` positions from the one being taken onwards:
// each admitted position's request is sent as soon as its host has fewer
// than kPerHost transfers in flight, and its answer (body included) waits
// in memory until it is taken or dropped. Everything runs on the caller's
// thread, inside the client's calls.
class FetchWindow {
public:
    static constexpr size_t kPerHost = 2;

    // Asked once about each position when the window reaches it, in
    // increasing order: the request to send early, or nothing when the
    // position is not to be requested now (a disabled feed, a paused one).
    using Planner = std::function<std::optional<HttpRequest>(size_t position)>;

    // concurrency 0 counts as 1. With 1, nothing is requested before its
    // position is taken: requests never overlap.
    FetchWindow(HttpClient& client, size_t positions, size_t concurrency, Planner planner);
    ~FetchWindow();  // cancels every transfer still in the window
    FetchWindow(const FetchWindow&) = delete;
    FetchWindow& operator=(const FetchWindow&) = delete;

    // The answer for position. When the window sent exactly this request
    // early, its answer is awaited; otherwise the request is sent now.
    // Positions are taken in increasing order: positions passed over are
    // dropped, their transfers cancelled and their answers thrown away
    // unused. Before waiting, further positions are admitted and started.
    // Ctrl-C ends the wait with the transfer's "interrupted" error.
    HttpAnswer take(size_t position, const HttpRequest& request);

    // Positions requested so far, early or at take(): for tests.
    size_t requested() const { return requested_; }

private:
    struct Slot {
        size_t position;
        HttpRequest request;
        std::string host;
        std::optional<HttpClient::TransferId> transfer;
    };

    void drop_before(size_t position);
    void admit();
    void start_ready();
    size_t in_flight(const std::string& host) const;

    HttpClient& client_;
    size_t positions_;
    size_t concurrency_;
    Planner planner_;
    std::deque<Slot> slots_;  // admitted, in position order
    size_t next_ = 0;         // the next position to ask the planner about
    size_t requested_ = 0;
};

// "scheme://host:port" of a URL, lower case, without user info: the unit
// of the per-host limit.
std::string host_of(std::string_view url);

}  // namespace tarnwick
