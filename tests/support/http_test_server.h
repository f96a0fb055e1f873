// A small HTTP/1.1 server on 127.0.0.1 for tests: each request is answered
// by a handler; requests are recorded. Keep-alive is supported. Each
// connection is served on its own thread, so a handler may run on several
// threads at once. The destructor ends every connection and joins every
// thread it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

struct TestRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Which connection it came on: 1 for the first one accepted, and so on.
    // Requests that share a number came over one kept-alive connection.
    size_t connection = 0;

    // Header value by case-insensitive name, or "".
    std::string header(std::string_view name) const;
};

struct TestResponse {
    int status = 200;
    // Every member has a default, so designated initializers may name only
    // what a test needs: TestResponse{.status = 404, .body = "gone"}.
    std::string reason{};  // empty: a standard phrase
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Send the head and part of the body, then stall this long before
    // sending the rest (used to test read timeouts).
    std::chrono::milliseconds stall{0};
    size_t stall_after_bytes = 0;
    // Never answer at all (hold the connection until the server stops).
    bool no_answer = false;
    // After the head, send the body as chunks, over and over, until the
    // client hangs up or the server stops (a body that never ends).
    bool endless = false;
    // Close the connection after this answer (sends "Connection: close").
    bool close = false;
    // When set, these bytes are sent as they are in place of a response
    // built from the fields above, and the connection is then closed (used
    // for malformed answers and for bodies cut short).
    std::optional<std::string> raw{};
};

class HttpTestServer {
public:
    using Handler = std::function<TestResponse(const TestRequest&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path = "/") const;

    std::vector<TestRequest> requests() const;
    size_t hits(std::string_view path) const;
    // How many connections were accepted so far.
    size_t connections() const;
    // Bytes of endless bodies sent so far.
    size_t streamed() const;

private:
    void accept_loop();
    void serve(int fd, size_t connection);
    bool wait_or_stop(std::chrono::milliseconds d);

    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<int> conn_fds_;
    std::vector<TestRequest> requests_;
    size_t accepted_ = 0;
    size_t streamed_ = 0;
};

// "127.0.0.1:{port}" of a port on which nothing listens (a socket just
// closed), for connection-refused tests.
std::string closed_port_address();

// A gzip-compressed copy of data (for Content-Encoding tests).
std::string gzip_compress(std::string_view data);

}  // namespace tarnwick::testing
