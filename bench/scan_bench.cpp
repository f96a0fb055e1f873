// Page scans on 10 MB pages: well-formed and hostile shapes, both modes.
// Prints the best of three runs per page: wall time, and the process CPU time
// of that run (the machine may be shared; CPU time is the steadier figure).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>

#include "retrieval/discovery.h"
#include "retrieval/page_watch.h"

using namespace tarnwick;

namespace {

// 10 MiB, 10485760 bytes: the least size of every page.
constexpr size_t kSize = 10u << 20;

// Appends piece(0), piece(1), … until the page reaches kSize, so it overshoots by less than one
// piece, then appends tail. The 256 spare bytes of the reservation cover that overshoot and tail
// for pieces as short as main's.
std::string repeat_to_size(const std::function<std::string(size_t)>& piece, std::string tail = "") {
    std::string page;
    page.reserve(kSize + 256);
    for (size_t i = 0; page.size() < kSize; ++i) page += piece(i);
    page += tail;
    return page;
}

struct Timing {
    // Starting at 1e9 seconds lets the first real timing win std::min.
    double wall = 1e9;
    double cpu = 1e9;
    // Compares wall time only: the best run is chosen by wall time, and its CPU time is carried
    // along with it.
    bool operator<(const Timing& o) const { return wall < o.wall; }
};

// Starts both clocks at construction. std::clock gives the process's CPU time, so another thread's
// work would count too.
class Timer {
public:
    Timing stop() const {
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_;
        return {wall.count(), double(std::clock() - cpu_) / CLOCKS_PER_SEC};
    }

private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    std::clock_t cpu_ = std::clock();
};

void report(const char* name, size_t size, Timing t, size_t count, const char* what) {
    // Throughput is computed from CPU time, not wall time.
    std::printf("%-44s %5.1f MB  wall %6.3f s  cpu %6.3f s  %7.1f MB/s  %7zu %s\n", name, size / 1048576.0, t.wall,
                t.cpu, size / 1048576.0 / t.cpu, count, what);
}

void run(const char* name, const std::string& page, const PageWatch& settings) {
    const std::string url = "https://example.org/news/index.html";
    Timing best;
    size_t items = 0;
    // The entry count reported is the last round's.
    for (int round = 0; round < 3; ++round) {
        Timer timer;
        Channel channel = scan_page(url, page, settings);
        best = std::min(best, timer.stop());
        items = channel.items.size();
    }
    report(name, page.size(), best, items, "entries");
}

void run_links(const char* name, const std::string& page) {
    Timing best;
    size_t found = 0;
    for (int round = 0; round < 3; ++round) {
        Timer timer;
        auto links = find_feed_links(page, "https://example.org");
        best = std::min(best, timer.stop());
        found = links.size();
    }
    report(name, page.size(), best, found, "links");
}

}  // namespace

int main() {
    PageWatch links;
    links.link_prefix = "/";
    PageWatch headings;  // h2 and h3

    auto n = [](size_t i) { return std::to_string(i); };

    run("links: well-formed list", repeat_to_size([&](size_t i) {
            return "<li><a href=\"/blog/post-" + n(i) + "\" class=\"post\">Post number " + n(i) +
                   " <em>title</em></a></li>\n";
        }), links);
    run("links: anchors, no </a> anywhere",
        repeat_to_size([&](size_t i) { return "<a href=/p" + n(i) + ">word" + n(i) + " "; }), links);
    // The same pieces as the case before, but the single </a> at the very end is the only closing
    // tag any anchor can reach.
    run("links: unclosed anchors, one </a> at the end",
        repeat_to_size([&](size_t i) { return "<a href=/p" + n(i) + ">word" + n(i) + " "; }, "</a>"), links);
    run("links: bare '<a ' without hrefs", repeat_to_size([](size_t) { return std::string("<a <a x>"); }, "</a>"),
        links);
    run("headings: h2/h3 sections", repeat_to_size([&](size_t i) {
            return "<h2>Release " + n(i) + "</h2><p>Notes for release " + n(i) + ".</p><h3>Fixes " + n(i) +
                   "</h3>\n";
        }), headings);
    run("headings: h2 without closing tags", repeat_to_size([](size_t) { return std::string("<h2>x"); }),
        headings);

    run_links("feed links: head full of link tags", repeat_to_size([&](size_t i) {
                  return "<link rel=alternate type=\"application/rss+xml\" href=\"/f" + n(i) + ".xml\">\n";
              }));
    // Each "<link " piece lacks its closing '>', so the whole page is one run of unterminated
    // tags.
    run_links("feed links: '<link' without '>'", repeat_to_size([](size_t) { return std::string("<link "); }));
    return 0;
}
