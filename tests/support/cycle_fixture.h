// The fixture of the cycle tests: a temporary state file, a webhook sink
// on loopback that records every post and answers from a queue (200 "{}"
// when empty), the service's HTTP client, Settings pointing at both, an
// in-memory State, a Persist over them, and the captured log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cycles/persist.h"
#include "config/settings.h"
#include "http/http_client.h"
#include "state/state.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace tarnwick::testing {

class CycleFixture : public ::testing::Test {
protected:
    CycleFixture();

    // The Persist of the test, made on first use from settings and state as
    // they are then (so set dry_run or state_file before the first call).
    Persist& persist();
    // The state file as saved (an empty State when it cannot be loaded,
    // with a test failure).
    State load() const;
    // Queues the sink's next answers.
    void answer(std::vector<TestResponse> responses);
    // The requests the sink received.
    std::vector<TestRequest> posts() const { return sink.requests(); }

    TempDir dir;
    std::mutex mu;
    std::vector<TestResponse> answers;
    std::function<void(const TestRequest&)> on_post;  // runs on the sink's thread
    HttpTestServer sink;
    HttpClient client;
    Settings settings;
    State state;
    LogCapture logs;

private:
    std::unique_ptr<Persist> persist_;
};

// An RSS document of entries first..last, newest first, each titled
// "Entry N" with the guid http://x/posts/N.
std::string rss(int first, int last);

// Turns DEBUG lines on while it lives (the level the environment gives
// afterwards).
class DebugLogging {
public:
    DebugLogging();
    ~DebugLogging();
    DebugLogging(const DebugLogging&) = delete;
    DebugLogging& operator=(const DebugLogging&) = delete;
};

}  // namespace tarnwick::testing
