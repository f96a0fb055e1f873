#include "http/fetch_window.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/interrupt.h"
#include "common/text.h"

namespace tarnwick {

namespace {

constexpr std::chrono::milliseconds kRunSlice{100};
constexpr uint64_t kMiB = 1024 * 1024;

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

FetchWindow::FetchWindow(HttpClient& client, std::vector<Ahead> ahead, size_t concurrency, Planner planner)
    : client_(client), concurrency_(std::max<size_t>(concurrency, 1)), planner_(std::move(planner)) {
    for (Ahead& a : ahead) slots_.push_back(Slot{.ahead = a});
}

FetchWindow::~FetchWindow() {
    for (Slot& slot : slots_)
        if (slot.transfer) client_.cancel(*slot.transfer);
}

void FetchWindow::launch(Slot& slot) {
    if (!slot.transfer) ++holding_;
    ++requested_;
    slot.transfer = client_.start(*slot.request);
    flights_.push_back(Flight{*slot.transfer, slot.host});
}

HttpAnswer FetchWindow::collect(Slot& slot) {
    const HttpClient::TransferId id = *std::exchange(slot.transfer, std::nullopt);
    --holding_;
    forget_flight(id);
    return client_.take(id);
}

void FetchWindow::forget_flight(HttpClient::TransferId id) {
    std::erase_if(flights_, [id](const Flight& f) { return f.transfer == id; });
}

void FetchWindow::drop_front() {
    Slot& front = slots_.front();
    if (front.transfer) {
        client_.cancel(*front.transfer);
        forget_flight(*front.transfer);
        --holding_;
    }
    if (settled_ > 0) --settled_;
    slots_.pop_front();
}

void FetchWindow::drop_before(size_t position) {
    while (!slots_.empty() && slots_.front().ahead.position < position) drop_front();
}

void FetchWindow::start_ready(bool stalled) {
    // After Ctrl-C nothing new goes out: what is in flight is being cut.
    if (concurrency_ == 1 || interrupt_requested()) return;
    std::erase_if(flights_, [this](const Flight& f) { return client_.finished(f.transfer); });
    // Unless the position taken is still awaited, answers waiting to be
    // taken count as slots too: a pass that keeps up with its fetches holds
    // no more than it needs.
    auto counted = [&] { return stalled ? flights_.size() : holding_; };
    auto on_host = [this](const std::string& host) {
        return static_cast<size_t>(std::ranges::count(flights_, host, &Flight::host));
    };
    const uint64_t budget = client_.options().max_bodies_mb * kMiB;
    auto settled = [](const Slot& slot) { return slot.transfer || (slot.planned && !slot.request); };
    while (settled_ < slots_.size() && settled(slots_[settled_])) ++settled_;
    // In position order; a position whose host is busy, or that waits for
    // an earlier one to be taken, does not hold back the ones behind it.
    for (auto it = slots_.begin() + static_cast<std::ptrdiff_t>(settled_); it != slots_.end(); ++it) {
        Slot& slot = *it;
        if (counted() >= concurrency_ || client_.budgeted_body_bytes() >= budget) return;
        if (settled(slot)) continue;
        if (slot.ahead.after && !(taken_ && *slot.ahead.after < *taken_)) continue;
        if (!slot.planned) {
            slot.planned = true;
            slot.request = planner_(slot.ahead.position);
            if (!slot.request) continue;
            slot.host = host_of(slot.request->url);
        }
        if (on_host(slot.host) >= kPerHost) continue;
        launch(slot);
    }
}

HttpAnswer FetchWindow::take(size_t position, const HttpRequest& request) {
    drop_before(position);
    taken_ = position;
    const bool ours = !slots_.empty() && slots_.front().ahead.position == position;
    // Not sent yet, or not what the caller asks for now: thrown away, sent
    // below as asked.
    if (ours && !(slots_.front().transfer && slots_.front().request == request)) drop_front();
    if (slots_.empty() || slots_.front().ahead.position != position) {
        // The position taken goes first, whatever the limits; it stays at
        // the front while awaited, so the limits count it.
        slots_.push_front(Slot{.ahead = Ahead{position}, .planned = true, .request = request,
                               .host = host_of(request.url)});
        launch(slots_.front());
        ++settled_;
    }
    for (;;) {
        Slot& head = slots_.front();
        const HttpClient::TransferId id = *head.transfer;
        client_.exempt(id);
        start_ready(false);
        while (!client_.finished(id)) {
            client_.run(kRunSlice);
            start_ready(true);
        }
        HttpAnswer answer = collect(head);
        if (answer || !answer.error().over_budget) {
            drop_front();
            return answer;
        }
        // Stopped by the budget while it was still ahead: awaited now, it
        // is outside the budget.
        launch(head);
    }
}

}  // namespace tarnwick
