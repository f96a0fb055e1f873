/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a kernel-chosen port and starts
 * an acceptor thread. That thread polls the listening socket and a stop pipe, and hands each
 * accepted socket to its own worker running serve. serve parses requests one after another on a
 * kept-alive connection and records each under mu_ before calling the handler. It then writes the
 * answer the TestResponse asks for: normal, stalled, endless, raw or none. mu_ guards the records,
 * the open sockets and stopping_; the destructor uses all three to stop every thread.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

// Lowers ASCII A to Z only; every other byte, including UTF-8 bytes, stays as it is, so the
// comparison does not depend on a locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool ascii_iequals_test(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Used only when a response leaves reason empty; a code not listed gets the generic phrase, so 418
// goes out as "418 Status".
std::string_view standard_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// A response status without a body (RFC 9110 section 6.4.1).
bool bodiless(int status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

// Content-Length as a number; malformed values count as no body.
size_t parse_length(const std::string& value) {
    size_t n = 0;
    // Any non-digit or more than 12 characters reads as 0: "12 ", "-5" and "+7" all mean an empty
    // body.
    if (value.empty() || value.size() > 12) return 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process. The loop exists because send may write only part of the data; a
        // zero or negative return gives false.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
    std::string want = lower(name);
    // The first header whose name matches wins, so an absent header and one sent with an empty
    // value both give "".
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return "";
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads it back so port() and
    // url() can report it.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe is the acceptor's second poll descriptor, the only way the destructor can wake a
    // poll that waits without a timeout.
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Setting stopping_ and shutting the sockets down first makes the workers' recv and send fail and
// ends their wait_or_stop. The pipe byte then wakes the acceptor. The acceptor is joined before
// workers_ is taken, because it may still add a worker until it returns.
HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // Swapped out under the lock but joined outside it: each worker locks mu_ on its way out
        // to remove its socket, so joining while holding mu_ would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<TestRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t HttpTestServer::connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

size_t HttpTestServer::hits(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const TestRequest& r) { return r.path == path; }));
}

bool HttpTestServer::wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // True when stopping_ ended the wait, false when the time ran out; callers treat true as
    // "close now".
    return cv_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // Any event on the stop pipe ends the loop, even with a connection waiting on the
        // listening socket.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        // The destructor's shutdown pass has already run once stopping_ is set, so a socket
        // accepted now would never be shut down; it is closed here instead.
        if (stopping_) {
            ::close(fd);
            return;
        }
        conn_fds_.push_back(fd);
        // Numbered from 1 in accept order; serve stamps the number on every request from this
        // socket.
        size_t connection = ++accepted_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void HttpTestServer::serve(int fd, size_t connection) {
    std::string buf;
    char chunk[65536];
    auto fill = [&]() {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t head_end;
        // Reads until the blank line ending the head; a peer that closes first ends the connection
        // with nothing recorded.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) goto done;
        {
            TestRequest req;
            req.connection = connection;
            std::string head = buf.substr(0, head_end);
            // Drops the head and its CRLFCRLF, leaving the body and any pipelined next request at
            // the front of buf.
            buf.erase(0, head_end + 4);
            size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            // The method is what comes before the first space, and the target lies between the
            // first and last spaces. So "GET /a?b=1 HTTP/1.1" gives method GET, target "/a?b=1"
            // and path "/a".
            size_t sp1 = request_line.find(' ');
            size_t sp2 = request_line.rfind(' ');
            req.method = request_line.substr(0, sp1);
            req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            req.path = req.target.substr(0, req.target.find('?'));
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    // Strips leading spaces and tabs only; trailing white space stays. Lines
                    // without a colon are not recorded.
                    value.erase(0, value.find_first_not_of(" \t"));
                    req.headers.emplace_back(line.substr(0, colon), value);
                }
                pos = e + 2;
            }
            // Only Content-Length sets the body size; a request without it is taken to have an
            // empty body.
            size_t body_len = parse_length(req.header("Content-Length"));
            // The interim answer goes out before the body is awaited, so a client that holds its
            // body back for it goes on to send.
            if (ascii_iequals_test(req.header("Expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                goto done;
            while (buf.size() < body_len)
                if (!fill()) goto done;
            req.body = buf.substr(0, body_len);
            buf.erase(0, body_len);
            {
                // Recorded before the handler runs, so requests() and hits() include it even when
                // the handler throws or no answer is sent.
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            TestResponse resp;
            try {
                resp = handler_(req);
            } catch (...) {
                resp = TestResponse{.status = 500, .body = "test handler threw"};
            }
            if (resp.no_answer) {
                // Keeps the connection open and silent until the server stops or an hour passes,
                // then closes it.
                wait_or_stop(std::chrono::hours(1));
                goto done;
            }
            if (resp.raw) {
                send_all(fd, *resp.raw);
                goto done;
            }
            if (resp.endless) {
                // The reason phrase here is always "OK" whatever the status; the handler's headers
                // come first, then chunked encoding.
                std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " OK\r\n";
                for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
                head += "Transfer-Encoding: chunked\r\n\r\n";
                if (!send_all(fd, head)) goto done;
                // Each piece is one chunk of 0x10000 data bytes: the hex size line, the data, then
                // CRLF. No final zero-size chunk is ever sent, and streamed_ grows by 0x10000 only
                // after a whole piece went out.
                const std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
                for (;;) {
                    {
                        std::lock_guard lock(mu_);
                        if (stopping_) break;
                    }
                    if (!send_all(fd, piece)) break;
                    std::lock_guard lock(mu_);
                    streamed_ += 0x10000;
                }
                goto done;
            }
            // HEAD requests and the 1xx, 204 and 304 statuses get no body bytes.
            bool send_body = req.method != "HEAD" && !bodiless(resp.status);
            std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                              (resp.reason.empty() ? std::string(standard_reason(resp.status)) : resp.reason) +
                              "\r\n";
            bool has_length = false;
            for (const auto& [k, v] : resp.headers) {
                if (lower(k) == "content-length") has_length = true;
                out += k + ": " + v + "\r\n";
            }
            // Added only when the handler set none. For HEAD it still states the size of the body
            // that is not sent, since only the status is checked here.
            if (!has_length && !bodiless(resp.status))
                out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
            if (resp.close) out += "Connection: close\r\n";
            out += "\r\n";
            if (!send_body) resp.body.clear();
            if (resp.stall.count() > 0 && !resp.body.empty()) {
                // With stall_after_bytes 10 and a 100-byte body, the head and 10 bytes go out,
                // then the wait. If the server stops during it, the other 90 bytes are never sent.
                size_t first = std::min(resp.stall_after_bytes, resp.body.size());
                out += resp.body.substr(0, first);
                if (!send_all(fd, out)) goto done;
                if (wait_or_stop(resp.stall)) goto done;
                if (!send_all(fd, std::string_view(resp.body).substr(first))) goto done;
            } else {
                out += resp.body;
                if (!send_all(fd, out)) goto done;
            }
            // Without close the loop goes on to read the next request on the same connection.
            if (resp.close) goto done;
        }
    }
// Every exit comes here. The socket leaves conn_fds_ and is closed under one hold of mu_, so the
// destructor's shutdown pass never meets a descriptor number already reused.
done:
    std::lock_guard lock(mu_);
    conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
    ::close(fd);
}

size_t HttpTestServer::streamed() const {
    std::lock_guard lock(mu_);
    return streamed_;
}

// Binding to port 0 gets a kernel-assigned free port. Closing the socket without ever listening
// leaves nothing to accept on it.
std::string closed_port_address() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // windowBits 15 plus 16 makes zlib write a gzip header and trailer around the deflate data
    // instead of the zlib wrapper.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[32768];
    int ret;
    // Each pass hands deflate a fresh 32 KiB buffer with Z_FINISH and appends what it wrote. The
    // loop stops once deflate returns anything but Z_OK, normally Z_STREAM_END.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        ret = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (ret == Z_OK);
    deflateEnd(&zs);
    return out;
}

}  // namespace tarnwick::testing
