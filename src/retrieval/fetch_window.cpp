#include "retrieval/fetch_window.h"

#include <algorithm>

#include "common/text.h"

namespace tarnwick {

namespace {

constexpr std::chrono::milliseconds kRunSlice{100};

}  // namespace

std::string host_of(std::string_view url) {
    size_t sep = url.find("://");
    size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out = sep == std::string_view::npos ? std::string() : std::string(url.substr(0, start));
    out += authority;
    return ascii_lower(out);
}

FetchWindow::FetchWindow(HttpClient& client, size_t positions, size_t concurrency, Planner planner)
    : client_(client), positions_(positions), concurrency_(std::max<size_t>(concurrency, 1)),
      planner_(std::move(planner)) {}

FetchWindow::~FetchWindow() {
    for (Slot& slot : slots_)
        if (slot.transfer) client_.cancel(*slot.transfer);
}

void FetchWindow::drop_before(size_t position) {
    while (!slots_.empty() && slots_.front().position < position) {
        if (slots_.front().transfer) client_.cancel(*slots_.front().transfer);
        slots_.pop_front();
    }
    // Positions never reached are never asked about.
    next_ = std::max(next_, position);
}

void FetchWindow::admit() {
    while (slots_.size() < concurrency_ && next_ < positions_) {
        size_t position = next_++;
        std::optional<HttpRequest> request = planner_(position);
        if (!request) continue;
        std::string host = host_of(request->url);
        slots_.push_back(Slot{position, std::move(*request), std::move(host), std::nullopt});
    }
}

size_t FetchWindow::in_flight(const std::string& host) const {
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
        return s.transfer && s.host == host && !client_.finished(*s.transfer);
    }));
}

void FetchWindow::start_ready() {
    // In position order; a position whose host is busy does not hold back
    // the ones behind it.
    for (Slot& slot : slots_) {
        if (slot.transfer || in_flight(slot.host) >= kPerHost) continue;
        slot.transfer = client_.start(slot.request);
        ++requested_;
    }
}

HttpAnswer FetchWindow::take(size_t position, const HttpRequest& request) {
    drop_before(position);
    bool admitted = !slots_.empty() && slots_.front().position == position;
    if (admitted && slots_.front().request != request) {
        // Not what the caller asks for now: thrown away, sent again below.
        if (slots_.front().transfer) client_.cancel(*slots_.front().transfer);
        slots_.pop_front();
        admitted = false;
    }
    if (!admitted) {
        // Not reached yet, or the planner said no then: this position
        // takes its place at the front, the caller's request in hand.
        slots_.push_front(Slot{position, request, host_of(request.url), std::nullopt});
        next_ = std::max(next_, position + 1);
    }
    admit();
    start_ready();
    Slot& slot = slots_.front();
    if (!slot.transfer) {
        // Its host is busy with positions behind it: the position being
        // processed goes first all the same.
        slot.transfer = client_.start(slot.request);
        ++requested_;
    }
    HttpClient::TransferId id = *slot.transfer;
    while (!client_.finished(id)) {
        client_.run(kRunSlice);
        start_ready();
    }
    slots_.pop_front();
    return client_.take(id);
}

}  // namespace tarnwick
