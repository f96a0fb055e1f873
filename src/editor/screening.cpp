/*
 * Screens connections for httplib. The overridden process_and_close_socket makes each accepted
 * socket nonblocking and files it in waiting_ and with epoll. The screener thread reads what
 * arrives under mutex_, finds the request's full length from its head, and moves a complete
 * request to ready_. Workers pop ready_, wrap the bytes in a BufferedStream and let httplib answer
 * before closing the socket. mutex_ guards waiting_, ready_ and stopping_, and serve sets
 * stopping_ once listen_after_bind returns, which ends both kinds of thread.
 */
#include "editor/screening.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/text.h"

namespace tarnwick::editor {

namespace {

// A write waits this long for the socket to become writable, then gives up with -1.
constexpr int kWriteTimeoutMs = 5000;
// epoll_wait's timeout, so timeouts and stopping_ are checked at least this often even without
// traffic.
constexpr int kScreenTickMs = 100;

// Runs each accepted connection's task at once, on the accepting thread:
// the task only hands the connection to the screening thread.
class InlineQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// One request, read in full beforehand, and the connection to answer on.
class BufferedStream final : public httplib::Stream {
public:
    BufferedStream(int fd, std::string data, std::string address, int port)
        : fd_(fd), data_(std::move(data)), address_(std::move(address)), port_(port) {}

    // The request is already in data_, so reading never touches the socket, and the stream is
    // readable while buffered bytes remain.
    bool is_readable() const override { return pos_ < data_.size(); }
    bool is_writable() const override {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, kWriteTimeoutMs) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    }
    ssize_t read(char* ptr, size_t size) override {
        // Copies from the buffer and returns 0 once it is used up.
        size_t n = std::min(size, data_.size() - pos_);
        std::memcpy(ptr, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE.
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = address_;
        port = port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        // If getsockname fails, ip stays empty and port stays 0.
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = peer_port(addr), ip = text_of(addr);
    }
    socket_t socket() const override { return fd_; }

    static std::string text_of(const sockaddr_storage& addr) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof(buf));
        else if (addr.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof(buf));
        // buf starts zeroed, so an address family other than IPv4 or IPv6 gives an empty string.
        return buf;
    }
    static int peer_port(const sockaddr_storage& addr) {
        if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
        if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
        return 0;
    }

private:
    int fd_;
    std::string data_;
    size_t pos_ = 0;
    std::string address_;
    int port_;
};

// What the head says of the body: its length, or why it is refused.
struct BodyLength {
    size_t bytes = 0;
    std::string_view refusal;  // a status line, or empty
};

// Reading starts after the first newline, which skips the request line. Any Transfer-Encoding is
// refused, since only Content-Length bodies are framed here. The value must be all digits:
// "12abc", "+5" and a number too large for size_t all give 400. With no Content-Length the body is
// 0 bytes, and of several Content-Length headers the last one counts.
BodyLength body_length(std::string_view head, size_t max_body) {
    BodyLength out;
    size_t pos = head.find('\n');
    // The pos + 1 check stops at the head's final newline.
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        size_t end = head.find('\n', pos + 1);
        std::string_view line = head.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
        pos = end;
        size_t colon = line.find(':');
        // Lines with no colon are skipped, the blank line that ends the head among them.
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (ascii_iequals(name, "Transfer-Encoding")) {
            out.refusal = "411 Length Required";
            return out;
        }
        if (ascii_iequals(name, "Content-Length")) {
            size_t n = 0;
            auto [end_ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end_ptr != value.data() + value.size()) {
                out.refusal = "400 Bad Request";
                return out;
            }
            // With the default limit of 16 MiB, a length of 16777217 gives 413.
            if (n > max_body) {
                out.refusal = "413 Payload Too Large";
                return out;
            }
            out.bytes = n;
        }
    }
    return out;
}

}  // namespace

// The payload limit matches httplib's own check to the screening limit. If epoll_create1 fails,
// epoll_fd_ stays -1 and serve returns false.
ScreeningServer::ScreeningServer(ScreeningLimits limits) : limits_(limits) {
    new_task_queue = [] { return new InlineQueue; };
    set_payload_max_length(limits_.max_body_bytes);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
}

ScreeningServer::~ScreeningServer() {
    // Closes the connections still held, such as those left in waiting_ when the screener exits.
    for (auto& [fd, w] : waiting_) ::close(fd);
    for (Ready& r : ready_) ::close(r.fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool ScreeningServer::serve() {
    if (epoll_fd_ < 0) return false;
    {
        std::lock_guard lock(mutex_);
        // Cleared so that serve can run again after an earlier stop.
        stopping_ = false;
    }
    // The threads start before the accept loop, so every accepted socket has a screener and
    // workers.
    screener_ = std::thread([this] { screen(); });
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
    bool ok = listen_after_bind();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes every worker. A worker returns only when ready_ is empty, so requests already queued
    // are still answered.
    ready_cv_.notify_all();
    screener_.join();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    return ok;
}

bool ScreeningServer::process_and_close_socket(socket_t sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    std::string address;
    // If getpeername fails, address stays empty, and all such connections share one per-address
    // count.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) address = BufferedStream::text_of(peer);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);

    std::lock_guard lock(mutex_);
    // After stop begins, new connections are closed at once. Otherwise the socket belongs to
    // waiting_ and is not closed on return.
    if (stopping_) {
        ::close(sock);
        return false;
    }
    // Make room: the oldest waiting connection of this address goes first,
    // then the oldest of all.
    auto oldest = [this](const std::string* of) {
        auto found = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if ((of == nullptr || it->second.address == *of) &&
                (found == waiting_.end() || it->second.opened < found->second.opened))
                found = it;
        return found;
    };
    size_t same = static_cast<size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e.second.address == address; }));
    // With per_address at 32, a 33rd waiting connection from one address closes that address's
    // oldest. The total check below may then close the oldest of all as well.
    if (same >= limits_.per_address) {
        if (auto it = oldest(&address); it != waiting_.end()) close_waiting(it->first);
    }
    if (waiting_.size() >= limits_.total) {
        if (auto it = oldest(nullptr); it != waiting_.end()) close_waiting(it->first);
    }
    const Clock::time_point now = Clock::now();
    waiting_[sock] = Waiting{.address = address, .opened = now, .last_byte = now, .data = {}, .needed = 0};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = sock;
    // If epoll registration fails, the socket is closed at once, but the call still returns true.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &ev) != 0) close_waiting(sock);
    return true;
}

// Erasing destroys the Waiting entry, which is why read_some returns right after each call that
// may reach here.
void ScreeningServer::close_waiting(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    waiting_.erase(fd);
}

void ScreeningServer::refuse(int fd, std::string_view status_line) {
    std::string answer = "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // One nonblocking try: the connection is closed whether or not the status got out.
    [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_waiting(fd);
}

bool ScreeningServer::read_some(int fd, Waiting& w) {
    char buf[16 * 1024];
    for (;;) {
        // Reads until EAGAIN, so a single epoll wake-up drains everything that has arrived.
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            close_waiting(fd);
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            close_waiting(fd);
            return true;
        }
        w.last_byte = Clock::now();
        w.data.append(buf, static_cast<size_t>(n));
        if (w.needed == 0) {
            // The head ends at the earlier of CRLF CRLF and bare LF LF. If there is no CRLF CRLF,
            // end is npos, so any LF LF comes first.
            size_t end = w.data.find("\r\n\r\n");
            size_t sep = 4;
            if (size_t lf = w.data.find("\n\n"); lf != std::string::npos && lf < end) end = lf, sep = 2;
            if (end == std::string::npos) {
                // With no head end yet, keep reading unless the buffer already exceeds the head
                // limit.
                if (w.data.size() > limits_.max_head_bytes) {
                    refuse(fd, "431 Request Header Fields Too Large");
                    return true;
                }
                continue;
            }
            if (end > limits_.max_head_bytes) {
                refuse(fd, "431 Request Header Fields Too Large");
                return true;
            }
            BodyLength body = body_length(std::string_view(w.data).substr(0, end + sep), limits_.max_body_bytes);
            if (!body.refusal.empty()) {
                refuse(fd, body.refusal);
                return true;
            }
            // A head ending at offset 100 with a 4-byte separator and Content-Length 10 gives
            // needed 114.
            w.needed = end + sep + body.bytes;
        }
        if (w.data.size() >= w.needed) {
            w.data.resize(w.needed);  // a pipelined next request is not served: every answer closes
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            int port = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? BufferedStream::peer_port(peer)
                                                                                        : 0;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            ready_.push_back(Ready{fd, std::move(w.data), std::move(w.address), port});
            waiting_.erase(fd);
            ready_cv_.notify_one();
            return true;
        }
    }
}

// epoll_wait runs without the lock, so the accepting thread can add sockets meanwhile, and at most
// 64 events are taken per wake-up.
void ScreeningServer::screen() {
    std::vector<epoll_event> events(64);
    for (;;) {
        int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kScreenTickMs);
        std::lock_guard lock(mutex_);
        // Checked after each wake-up, so the screener exits within about one tick of stop.
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
            int fd = events[static_cast<size_t>(i)].data.fd;
            auto it = waiting_.find(fd);
            // An event can name a socket closed since the wait, for example one evicted as the
            // oldest, and find skips it.
            if (it != waiting_.end()) read_some(fd, it->second);
        }
        const Clock::time_point now = Clock::now();
        std::vector<int> expired;
        for (const auto& [fd, w] : waiting_) {
            // Three limits apply: idle time since the last byte, the head deadline while needed is
            // 0, and the whole request since accept. With the defaults, a client sending a byte
            // every 4 seconds never goes idle but is refused at 10 seconds if its head is still
            // incomplete.
            if (now - w.last_byte > limits_.idle || (w.needed == 0 && now - w.opened > limits_.head) ||
                now - w.opened > limits_.request)
                expired.push_back(fd);
        }
        for (int fd : expired) refuse(fd, "408 Request Timeout");
    }
}

void ScreeningServer::work() {
    for (;;) {
        Ready r;
        {
            std::unique_lock lock(mutex_);
            ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
            // Once stopping_ is set, a worker still takes whatever is queued and returns only when
            // ready_ is empty.
            if (ready_.empty()) return;
            r = std::move(ready_.front());
            ready_.pop_front();
        }
        BufferedStream stream(r.fd, std::move(r.data), std::move(r.address), r.port);
        bool closed = false;
        // httplib parses and answers the request from the buffered bytes, after which the socket
        // is shut down and closed whatever the outcome.
        process_request(stream, true, closed, nullptr);
        ::shutdown(r.fd, SHUT_RDWR);
        ::close(r.fd);
    }
}

}  // namespace tarnwick::editor
