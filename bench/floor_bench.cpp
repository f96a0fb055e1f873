// The floors the whole-process benchmark compares tarnwick against: the
// least work a pass can do with the same libraries.
//
//   floor_bench fetch URLS_FILE        GET and parse every URL (one per line)
//   floor_bench post URL COUNT         POST COUNT small messages to URL
//   floor_bench save PATH FEEDS KEYS   save a state growing by one key per save
//   floor_bench revalidate URLS_FILE CONCURRENCY
//                                      GET every URL once (not timed), then
//                                      again with the validators it answered,
//                                      through a fetch window of CONCURRENCY:
//                                      the least a quiet pass of 304s costs
//
// Prints the CPU seconds (user + system) and wall seconds it took.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "compose/webhook.h"
#include "http/fetch_window.h"
#include "http/http_client.h"
#include "retrieval/fetch.h"
#include "state/state.h"

using namespace tarnwick;

namespace {

int usage() {
    std::fprintf(stderr, "usage: floor_bench fetch URLS_FILE | post URL COUNT | save PATH FEEDS KEYS | revalidate URLS_FILE CONCURRENCY\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    auto client = HttpClient::create();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().report().c_str());
        return 1;
    }
    auto wall0 = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    size_t work = 0;

    if (mode == "revalidate" && argc == 4) {
        std::vector<std::string> urls;
        std::ifstream in(argv[2]);
        for (std::string url; std::getline(in, url);)
            if (!url.empty()) urls.push_back(url);
        const size_t concurrency = static_cast<size_t>(std::atol(argv[3]));
        std::vector<Validators> validators(urls.size());
        std::vector<FetchWindow::Ahead> ahead;
        for (size_t i = 0; i < urls.size(); ++i) ahead.push_back({i});
        {
            FetchWindow first(*client, ahead, concurrency,
                              [&](size_t i) -> std::optional<HttpRequest> { return fetch_request(urls[i]); });
            for (size_t i = 0; i < urls.size(); ++i) {
                HttpAnswer answer = first.take(i, fetch_request(urls[i]));
                if (!answer) {
                    std::fprintf(stderr, "%s: %s\n", urls[i].c_str(), answer.error().error.message().c_str());
                    return 1;
                }
                validators[i] = validators_of(*answer);
            }
        }
        wall0 = std::chrono::steady_clock::now();
        cpu0 = cpu_seconds();
        auto request = [&](size_t i) { return fetch_request(urls[i], validators[i]); };
        FetchWindow window(*client, ahead, concurrency,
                           [&](size_t i) -> std::optional<HttpRequest> { return request(i); });
        for (size_t i = 0; i < urls.size(); ++i)
            if (not_modified(window.take(i, request(i)))) ++work;
    } else if (mode == "fetch") {
        std::ifstream in(argv[2]);
        std::string url;
        while (std::getline(in, url)) {
            if (url.empty()) continue;
            auto channel = fetch_feed(*client, url);
            if (!channel) {
                std::fprintf(stderr, "%s\n", channel.error().chain().c_str());
                return 1;
            }
            work += channel->items.size();
        }
    } else if (mode == "post" && argc == 4) {
        long count = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            PostOutcome outcome = post_to_webhook(*client, argv[2], fmt::format("[Feed {}] *Entry {}*\nhttp://127.0.0.1/e/{}", i % 200, i, i));
            if (!std::holds_alternative<Delivered>(outcome)) {
                std::fprintf(stderr, "post %ld not delivered\n", i);
                return 1;
            }
            ++work;
        }
    } else if (mode == "save" && argc == 5) {
        long feeds = std::atol(argv[3]);
        long keys = std::atol(argv[4]);
        State state;
        for (long f = 0; f < feeds; ++f) {
            std::string url = fmt::format("http://127.0.0.1:8000/feeds/{}.xml", f);
            state.seeded.insert(url);
            state.feeds[url];
        }
        for (long k = 0; k < feeds * keys; ++k) {
            std::string url = fmt::format("http://127.0.0.1:8000/feeds/{}.xml", k % feeds);
            state.feeds[url].seen.insert(fmt::format("/feeds/{}/entries/{}", k % feeds, k / feeds));
            if (auto saved = save_state(state, argv[2]); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().chain().c_str());
                return 1;
            }
            ++work;
        }
    } else {
        return usage();
    }

    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("%s: %zu units, cpu %.3f s, wall %.3f s\n", mode.c_str(), work, cpu_seconds() - cpu0, wall);
    return 0;
}
