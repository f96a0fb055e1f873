// State store costs: loading and saving states of 10^4, 10^5 and 10^6 seen
// keys of about 40 bytes, beside the floor of merely writing and renaming
// the same bytes, and what the two fsyncs of a save add to that floor.
//
//   state_bench [DIR]      (DIR defaults to the current directory)
//
// Each size runs in its own forked children so that ru_maxrss is the peak
// of that size alone: one child builds and saves, another only loads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "state/state.h"

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Keys shaped like item keys: a dated path with a slug, about 40 bytes.
std::string make_key(std::mt19937_64& rng, size_t i) {
    char buf[64];
    auto r = rng();
    std::snprintf(buf, sizeof buf, "/%04u/%02u/%02u/story-%08zx-%06llx", 2000 + unsigned(r % 26),
                  1 + unsigned((r >> 8) % 12), 1 + unsigned((r >> 16) % 28), i,
                  static_cast<unsigned long long>((r >> 24) & 0xFFFFFF));
    return buf;
}

// The keys spread over 20 feeds, plus their seeded marks and a few sites.
State make_state(size_t keys) {
    std::mt19937_64 rng(42);
    State s;
    for (size_t i = 0; i < keys; ++i) s.feeds["https://feed" + std::to_string(i % 20) + ".example/rss"].seen.insert(make_key(rng, i));
    for (const auto& [url, feed] : s.feeds) s.seeded.insert(url);
    for (int i = 0; i < 5; ++i) s.watch["https://site" + std::to_string(i) + ".example"] = WatchState{1767945900, std::nullopt};
    return s;
}

void write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) std::exit(1);
        off += static_cast<size_t>(n);
    }
}

// The least a save can do: write the bytes to a temporary file and rename
// it, optionally flushing the file and the directory as save_state does.
void floor_save(const std::string& text, const std::string& dir, bool flush) {
    const std::string temp = dir + "/floor.json.tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::exit(1);
    write_all(fd, text);
    if (flush && ::fsync(fd) != 0) std::exit(1);
    ::close(fd);
    if (::rename(temp.c_str(), (dir + "/floor.json").c_str()) != 0) std::exit(1);
    if (flush) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0) std::exit(1);
        ::close(dfd);
    }
}

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        t.push_back(ms_since(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

template <class F>
void in_child(F&& f) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        f();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::string path = dir + "/bench-state.json";
    std::printf("%9s %8s %9s %9s %9s %9s %9s %9s %9s %9s\n", "keys", "file MB", "write ms", "floor ms",
                "floor+fs", "save ms", "built MB", "load ms", "load MB", "load B/k");
    for (size_t keys : {size_t{10'000}, size_t{100'000}, size_t{1'000'000}}) {
        const int runs = keys >= 1'000'000 ? 3 : 7;
        // Build and save: the serialiser alone, the floor without and with
        // the flushes, and save_state itself.
        in_child([&] {
            const long base_kib = peak_rss_kib();
            const State s = make_state(keys);
            const long built_kib = peak_rss_kib();
            std::string text;
            const double write = median_ms(runs, [&] { text = write_state_json(s); });
            const double floor = median_ms(runs, [&] { floor_save(text, dir, false); });
            const double floor_sync = median_ms(runs, [&] { floor_save(text, dir, true); });
            const double save = median_ms(runs, [&] {
                if (!save_state(s, path)) std::exit(1);
            });
            std::printf("%9zu %8.1f %9.1f %9.1f %9.1f %9.1f %9.1f", keys, static_cast<double>(text.size()) / 1e6,
                        write, floor, floor_sync, save, static_cast<double>(built_kib - base_kib) / 1024.0);
        });
        // Load alone, in a fresh process: its peak holds the file text and
        // the records at once.
        in_child([&] {
            const long base_kib = peak_rss_kib();
            const double load = median_ms(1, [&] {
                auto s = load_state(path, "");
                if (!s) std::exit(1);
            });
            const long peak_kib = peak_rss_kib();
            std::printf(" %9.1f %9.1f %9.0f\n", load, static_cast<double>(peak_kib - base_kib) / 1024.0,
                        static_cast<double>(peak_kib - base_kib) * 1024.0 / static_cast<double>(keys));
        });
    }
    ::unlink(path.c_str());
    ::unlink((dir + "/floor.json").c_str());
    return 0;
}
