// The fetches of one pass, sent ahead of the feed being processed so that
// servers answer side by side while feeds are still processed one at a
// time, in order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"

namespace tarnwick {

// Positions are the places of a pass (a feed list's indexes). The window is
// handed the positions to fetch ahead, in increasing order, and starts their
// transfers in position order, each as soon as its host has fewer than
// kPerHost in flight. While the position taken is still awaited, up to
// `concurrency` transfers stay in flight however far they lie from it, so a
// server that never answers holds back nothing but itself; otherwise
// transfers in flight and answers waiting to be taken together stay within
// `concurrency`. A finished answer waits until its position is taken or
// dropped; its body counts against the client's body budget, and a transfer
// stopped by that budget is sent again when its position is taken.
// Everything runs on the caller's thread, inside the client's calls.
class FetchWindow {
public:
    static constexpr size_t kPerHost = 2;

    // One position to fetch ahead. With after, it is not even planned until
    // a position beyond after has been taken: the caller has then finished
    // with after (a feed that shares its state with an earlier one, whose
    // processing may pause both).
    struct Ahead {
        size_t position;
        std::optional<size_t> after{};
    };

    // Asked at most once about each position handed over, just before its
    // request would be sent: the request to send early, or nothing when the
    // position is not to be requested now (a paused feed).
    using Planner = std::function<std::optional<HttpRequest>(size_t position)>;

    // concurrency 0 counts as 1. With 1, nothing is requested before its
    // position is taken: requests never overlap.
    FetchWindow(HttpClient& client, std::vector<Ahead> ahead, size_t concurrency, Planner planner);
    ~FetchWindow();  // cancels every transfer still in the window
    FetchWindow(const FetchWindow&) = delete;
    FetchWindow& operator=(const FetchWindow&) = delete;

    // The answer for position. When the window sent exactly this request
    // early, its answer is awaited; otherwise the request is sent now (the
    // position taken goes first, whatever the limits). Positions are taken
    // in increasing order: positions passed over are dropped, their
    // transfers cancelled and their answers thrown away unused. While
    // waiting, further positions are started. Ctrl-C ends the wait with the
    // transfer's "interrupted" error.
    HttpAnswer take(size_t position, const HttpRequest& request);

    // Transfers started so far, early or at take(): for tests.
    size_t requested() const { return requested_; }

private:
    struct Slot {
        Ahead ahead;
        bool planned = false;
        std::optional<HttpRequest> request{};  // when planned: nullopt, refused
        std::string host{};
        std::optional<HttpClient::TransferId> transfer{};
    };

    // A transfer in flight, and the host it counts against.
    struct Flight {
        HttpClient::TransferId transfer;
        std::string host;
    };

    void drop_before(size_t position);
    // Removes the front slot, cancelling the transfer it holds.
    void drop_front();
    // stalled: the position taken is still awaited.
    void start_ready(bool stalled);
    // Sends slot's request: the slot holds the new transfer.
    void launch(Slot& slot);
    // The answer of the transfer slot holds, which it holds no longer.
    HttpAnswer collect(Slot& slot);
    void forget_flight(HttpClient::TransferId id);

    HttpClient& client_;
    size_t concurrency_;
    Planner planner_;
    std::deque<Slot> slots_;  // in position order
    // The leading slots_ that are settled (holding a transfer, or refused
    // by the planner): start_ready never looks at them again, so a pass
    // of tens of thousands of positions is not walked again at every call.
    size_t settled_ = 0;
    // The slots holding a transfer, in flight or answered and not taken.
    size_t holding_ = 0;
    // The transfers in flight as last seen: few (about `concurrency`),
    // while the slots can be tens of thousands.
    std::vector<Flight> flights_;
    std::optional<size_t> taken_;  // the last position taken
    size_t requested_ = 0;
};

// "scheme://host:port" of a URL, lower case, without user info: the unit
// of the per-host limit.
std::string host_of(std::string_view url);

}  // namespace tarnwick
