// The HTTP client for tests: the service's own client with a shorter
// timeout, so a test that goes wrong fails in seconds.
#pragma once

#include <chrono>
#include <stdexcept>

#include "http/http_client.h"

namespace tarnwick::testing {

inline HttpClient make_test_client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto client = HttpClient::create(HttpClientOptions{timeout});
    if (!client) throw std::runtime_error(client.error().chain());
    return std::move(*client);
}

}  // namespace tarnwick::testing
