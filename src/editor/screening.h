// The editor's HTTP server with its connections screened before a worker
// sees them. One thread reads the request line, the headers and the body of
// every new connection as they arrive, without blocking, and hands only a
// complete request to the workers, which answer it from memory and close the
// connection. A client that connects and sends nothing, or trickles its
// headers a line at a time, holds no worker: it is closed once it has sat
// idle, or taken too long over its request, and each client address may
// keep only so many connections waiting (the oldest goes first), so that the
// requests of the person at the browser keep being answered.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::editor {

struct ScreeningLimits {
    // No byte for this long: closed (also before the first byte).
    std::chrono::milliseconds idle{5000};
    // The request line and headers must be complete this long after the
    // connection was accepted.
    std::chrono::milliseconds head{10000};
    // The whole request, body included.
    std::chrono::milliseconds request{60000};
    size_t max_head_bytes = 64 * 1024;
    size_t max_body_bytes = 16 * 1024 * 1024;
    // Connections of one client address waiting for their request.
    size_t per_address = 32;
    // Connections waiting in all.
    size_t total = 512;
    size_t workers = 8;
};

class ScreeningServer : public httplib::Server {
public:
    explicit ScreeningServer(ScreeningLimits limits = {});
    ~ScreeningServer() override;
    ScreeningServer(const ScreeningServer&) = delete;
    ScreeningServer& operator=(const ScreeningServer&) = delete;

    // Serves until stop(), as listen_after_bind; the screening thread and
    // the workers run for as long.
    bool serve();

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::string address;
        Clock::time_point opened;
        Clock::time_point last_byte;
        std::string data;
        size_t needed = 0;  // 0: the head is not complete yet
    };
    struct Ready {
        int fd = -1;
        std::string data;
        std::string address;
        int port = 0;
    };

    // Called by the accept loop for every new connection.
    bool process_and_close_socket(socket_t sock) override;

    void screen();
    void work();
    // REQUIRES: mutex_ held. Reads what fd has; true when it is done with
    // (handed on or closed).
    bool read_some(int fd, Waiting& w);
    void close_waiting(int fd);
    void refuse(int fd, std::string_view status_line);

    ScreeningLimits limits_;
    int epoll_fd_ = -1;
    std::mutex mutex_;
    std::map<int, Waiting> waiting_;
    std::deque<Ready> ready_;
    std::condition_variable ready_cv_;
    bool stopping_ = false;
    std::thread screener_;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick::editor
