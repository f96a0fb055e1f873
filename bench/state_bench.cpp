// State store costs: loading and saving states of 10^4, 10^5 and 10^6 seen
// keys of about 40 bytes (spread over 20 feeds), beside the floor of merely
// writing and renaming the same bytes, and what the two fsyncs of a save
// add to that floor.
//
//   state_bench [DIR]      (DIR defaults to the current directory)
//
// Each size runs in its own forked children so that ru_maxrss is the peak
// of that size alone. Columns:
//   to string       write_state_json into a fresh std::string
//   floor           write(2) the finished text to a temporary file, rename
//   save unflushed  the streaming writer into a temporary file, rename
//   floor+flush     the floor with fsync of the file and of the directory
//   save_state      the real thing
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/file.h"
#include "state/state.h"

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() { return cpu_seconds() * 1e3; }

// Median CPU (user + system) and wall milliseconds of one call. CPU time is
// the steadier figure on a shared machine; the flushes show in wall time.
struct Cost {
    double cpu;
    double wall;
};

// Resident memory now, from /proc/self/statm.
long resident_kib() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) std::exit(1);
    std::fclose(f);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double file_mb(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::exit(1);
    return static_cast<double>(st.st_size) / 1e6;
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
    std::snprintf(buf, sizeof buf, "/news/%04u/%02u/%02u/story-%08zx-%06llx.html", 2000 + unsigned(r % 26),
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

void write_all(int fd, std::string_view text) {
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

// save_state without its two flushes: the same streaming writer, write
// and rename.
void save_unflushed(const State& state, const std::string& dir) {
    const std::string temp = dir + "/unflushed.json.tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::exit(1);
    const std::function<bool(std::string_view)> drain = [fd](std::string_view piece) {
        write_all(fd, piece);
        return true;
    };
    if (!write_state_json_chunked(state, kFileChunkBytes, drain)) std::exit(1);
    ::close(fd);
    if (::rename(temp.c_str(), (dir + "/unflushed.json").c_str()) != 0) std::exit(1);
}

template <class F>
Cost median_cost(int runs, F&& f) {
    std::vector<double> cpu, wall;
    for (int i = 0; i < runs; ++i) {
        const double c = cpu_ms();
        const auto start = Clock::now();
        f();
        wall.push_back(ms_since(start));
        cpu.push_back(cpu_ms() - c);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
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
    const size_t sizes[] = {10'000, 100'000, 1'000'000};
    auto state_path = [&](size_t keys) { return dir + "/bench-state-" + std::to_string(keys) + ".json"; };
    for (size_t keys : sizes) {
        in_child([&] {
            if (!save_state(make_state(keys), state_path(keys))) std::exit(1);
        });
    }

    // Each load in a fresh process: its peak holds the file text and the
    // records at once; afterwards only the records stay.
    std::printf("Loading (one run each, in a fresh process; ms as CPU/wall; MB resident)\n");
    std::printf("%8s %8s %13s %9s %9s %9s\n", "keys", "file MB", "load_state", "peak MB", "state MB", "B/key");
    for (size_t keys : sizes) {
        in_child([&] {
            const long base_kib = peak_rss_kib();
            std::optional<State> state;
            const Cost load = median_cost(1, [&] {
                auto loaded = load_state(state_path(keys), "");
                if (!loaded) std::exit(1);
                state = std::move(*loaded);
            });
            const long peak_kib = peak_rss_kib();
            const double state_mb = static_cast<double>(resident_kib() - base_kib) / 1024.0;
            std::printf("%8zu %8.1f %6.1f/%-6.1f %9.1f %9.1f %9.0f\n", keys, file_mb(state_path(keys)), load.cpu,
                        load.wall, static_cast<double>(peak_kib - base_kib) / 1024.0, state_mb,
                        state_mb * 1024.0 * 1024.0 / static_cast<double>(keys));
        });
    }

    // Saving the state as the service holds it: loaded, then a hundred new
    // keys recorded since.
    std::printf("\nSaving (medians; ms as CPU/wall)\n");
    std::printf("%8s %13s %13s %15s %13s %13s\n", "keys", "to string", "floor", "save unflushed", "floor+flush",
                "save_state");
    for (size_t keys : sizes) {
        const int runs = keys >= 1'000'000 ? 5 : 9;
        in_child([&] {
            auto loaded = load_state(state_path(keys), "");
            if (!loaded) std::exit(1);
            State& s = *loaded;
            std::mt19937_64 rng(7);
            for (size_t i = 0; i < 100; ++i)
                s.feeds["https://feed" + std::to_string(i % 20) + ".example/rss"].seen.insert(make_key(rng, keys + i));
            std::string text = write_state_json(s);
            const Cost serialise = median_cost(runs, [&] { text = write_state_json(s); });
            const Cost floor = median_cost(runs, [&] { floor_save(text, dir, false); });
            const Cost unflushed = median_cost(runs, [&] { save_unflushed(s, dir); });
            const Cost floor_flush = median_cost(runs, [&] { floor_save(text, dir, true); });
            const Cost save = median_cost(runs, [&] {
                if (!save_state(s, state_path(keys))) std::exit(1);
            });
            std::printf("%8zu %6.1f/%-6.1f %6.1f/%-6.1f %7.1f/%-7.1f %6.1f/%-6.1f %6.1f/%-6.1f\n", keys, serialise.cpu,
                        serialise.wall, floor.cpu, floor.wall, unflushed.cpu, unflushed.wall, floor_flush.cpu,
                        floor_flush.wall, save.cpu, save.wall);
        });
        ::unlink(state_path(keys).c_str());
    }
    ::unlink((dir + "/floor.json").c_str());
    ::unlink((dir + "/unflushed.json").c_str());
    return 0;
}
