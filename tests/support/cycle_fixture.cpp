/*
 * Builds the fixture for the cycle tests. The sink's handler reports each request to on_post, then
 * answers with the oldest queued response, or 200 "{}" once the queue is empty. Settings put the
 * state file in the temporary directory and the default webhook on the sink. persist() is made on
 * first use. DebugLogging forces the debug filter and puts back the caller's value afterwards.
 */
#include "support/cycle_fixture.h"

#include <cstdlib>
#include <optional>

#include "support/test_client.h"

namespace tarnwick::testing {

CycleFixture::CycleFixture()
    : sink([this](const TestRequest& r) {
          // Holds mu across on_post as well, so a test's callback runs only once at a time and
          // never while answer() replaces the queue.
          std::lock_guard lock(mu);
          if (on_post) on_post(r);
          TestResponse resp{.status = 200, .body = "{}"};
          if (!answers.empty()) {
              resp = answers.front();
              answers.erase(answers.begin());
          }
          return resp;
      }),
      client(make_test_client()) {
    settings.state_file = dir.file("state.json");
    settings.post_interval = std::chrono::milliseconds(0);
    settings.default_webhook = sink.url("/hook?key=secret");
}

Persist& CycleFixture::persist() {
    if (!persist_) persist_ = std::make_unique<Persist>(settings, state);
    return *persist_;
}

State CycleFixture::load() const {
    auto loaded = load_state(settings.state_file, "legacy");
    EXPECT_TRUE(loaded.has_value()) << loaded.error().chain();
    return loaded.value_or(State{});
}

void CycleFixture::answer(std::vector<TestResponse> responses) {
    std::lock_guard lock(mu);
    answers = std::move(responses);
}

namespace {
std::optional<std::string> g_saved_filter;
}

DebugLogging::DebugLogging() {
    const char* before = std::getenv("TARNWICK_LOG");
    // Saved before overwriting, so the destructor can restore the caller's value, or remove the
    // variable if it was unset.
    g_saved_filter = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TARNWICK_LOG", "debug", 1);
    init_logging();
}

DebugLogging::~DebugLogging() {
    if (g_saved_filter)
        ::setenv("TARNWICK_LOG", g_saved_filter->c_str(), 1);
    else
        ::unsetenv("TARNWICK_LOG");
    init_logging();
}

std::string rss(int first, int last) {
    std::string doc = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://x/</link>)";
    // Counts down so the highest number comes first: rss(1, 3) gives items 3, 2, 1, and first >
    // last gives a channel with no items.
    for (int n = last; n >= first; --n)
        doc += "<item><title>Entry " + std::to_string(n) + "</title><guid>http://x/posts/" + std::to_string(n) +
               "</guid></item>";
    return doc + "</channel></rss>";
}

}  // namespace tarnwick::testing
