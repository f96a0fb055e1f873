// The cost of the status record and the metrics file for many feeds:
//
//     build/status_bench DIR [FEEDS]
//
// Builds a pass report over FEEDS feeds (default 5,000) as a pass of the
// poll loop leaves it (every feed fetched, some posted, some failing) and
// times, in CPU milliseconds (median of 9): taking the report into the
// book, the record's JSON text, the metrics text, and each file written
// through the common atomic writer into DIR (with its two fsyncs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "common/file.h"
#include "shell/status_record.h"

using namespace tarnwick;

namespace {

template <class F>
double median_ms(F&& f) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        const double t0 = cpu_seconds();
        f();
        runs.push_back((cpu_seconds() - t0) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: status_bench DIR [FEEDS]\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;

    std::vector<Feed> feeds(count);
    State state;
    for (size_t i = 0; i < count; ++i) {
        feeds[i].url = fmt::format("https://news{}.example.org/feeds/all.atom.xml?token=secret{}", i, i);
        feeds[i].label = fmt::format("News source {}", i);
        feeds[i].webhook = fmt::format("https://chat.googleapis.com/v1/spaces/ROOM{}/messages?key=k&token=t", i % 40);
        if (i % 10 == 0) state.feeds[feeds[i].url].fail_streak = 3;
    }
    PassReport report;
    report.start = 1767945900;
    for (size_t i = 0; i < count; ++i) {
        FeedFacts& f = report.feeds[&feeds[i]];
        f.attempted = true;
        f.http_status = i % 10 == 0 ? 404 : 200;
        f.failed = i % 10 == 0;
        if (f.failed) {
            f.error = "feed " + feeds[i].url + " returned an error status";
            f.cause = "HTTP status client error (404 Not Found) for url (https://news.example.org/feeds/all.atom.xml)";
        } else {
            f.entries = 30;
            f.bytes = 48000;
            f.fresh = i % 7 == 0 ? 2 : 0;
            f.posted = f.fresh;
        }
        if (f.posted) report.rooms[fmt::format("spaces/ROOM{}", i % 40)].delivered += f.posted;
    }
    Settings settings;
    settings.feeds_file = dir + "/no-feeds.json";
    settings.status_file = dir + "/status.json";
    settings.metrics_file = dir + "/tarnwick.prom";

    StatusBook book(report.start, std::chrono::seconds(1800), true);
    const double end_pass = median_ms([&] { book.end_pass(report, feeds, report.start, report.start + 40, 40.0); });
    std::string json, metrics;
    const double json_ms = median_ms([&] { json = status_json(book, feeds, state, settings, {}); });
    const double metrics_ms = median_ms([&] { metrics = metrics_text(book, feeds, state, report.start + 40); });
    const double write_json = median_ms([&] {
        if (!write_file_atomically(settings.status_file, json, 0640)) std::abort();
    });
    const double write_metrics = median_ms([&] {
        if (!write_file_atomically(settings.metrics_file, metrics, 0644)) std::abort();
    });
    const double both = median_ms([&] { write_status_files(book, feeds, {}, state, settings); });

    std::printf("feeds: %zu\n", count);
    std::printf("record: %.1f KB, metrics: %.1f KB\n", json.size() / 1024.0, metrics.size() / 1024.0);
    std::printf("%-40s %8.2f ms\n", "end_pass (report into the book)", end_pass);
    std::printf("%-40s %8.2f ms\n", "status_json", json_ms);
    std::printf("%-40s %8.2f ms\n", "metrics_text", metrics_ms);
    std::printf("%-40s %8.2f ms\n", "write status.json (atomic, flushed)", write_json);
    std::printf("%-40s %8.2f ms\n", "write metrics (atomic, flushed)", write_metrics);
    std::printf("%-40s %8.2f ms\n", "write_status_files (all of it)", both);
    return 0;
}
