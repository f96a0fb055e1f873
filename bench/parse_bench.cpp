// Feed parsing throughput: parse_feed against libxml2 merely building the
// tree of the same bytes (xmlReadMemory + xmlFreeDoc), on the whole corpus
// and on large synthetic RSS and Atom feeds; and the peak memory of
// parsing one large document, each in a process of its own.
//
//   parse_bench [CORPUS_DIR]
//   parse_bench --memory [MEGABYTES]      (default 50)
#include <libxml/parser.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/log.h"
#include "readers/feed_parser.h"

using namespace tarnwick;

namespace {

// Reads every regular file under dir, at any depth, as raw bytes, one string per document. Files
// with a .gz extension are skipped.
std::vector<std::string> load_corpus(const std::filesystem::path& dir) {
    std::vector<std::string> docs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".gz") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return docs;
}

// Adds items until there are at least items of them and the text is at least until_bytes long.
// With items 0, only the size bounds it; with until_bytes 0, only the count does. Each item
// carries escaped HTML in description and a CDATA body in content:encoded.
std::string synthetic_rss(int items, size_t until_bytes = 0) {
    std::string d;
    // The 64 KiB above until_bytes leaves room for the last item, which can push the size past
    // until_bytes, and for the closing tags, so the string should not need to reallocate while
    // growing.
    d.reserve(until_bytes + (64 << 10));
    d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                    "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
                    "<title>Synthetic</title><link>https://example.org/</link>\n";
    for (int i = 0; i < items || d.size() < until_bytes; ++i) {
        const std::string n = std::to_string(i);
        d += "<item><title>Entry number " + n + " &amp; friends</title><link>https://example.org/posts/" + n +
             "</link><guid isPermaLink=\"false\">tag:example.org,2026:" + n +
             "</guid><pubDate>Fri, 09 Jan 2026 08:05:00 +0100</pubDate><category domain=\"https://example.org/t\">"
             "news</category><description>&lt;p&gt;A short summary of entry " + n +
             " with a &lt;a href=\"https://example.org/\"&gt;link&lt;/a&gt; in it.&lt;/p&gt;</description>"
             "<content:encoded><![CDATA[<p>The full text of entry " + n +
             ", several sentences long, the way real feeds carry their articles. Lorem ipsum dolor sit amet, "
             "consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua."
             "</p>]]></content:encoded></item>\n";
    }
    return d + "</channel></rss>\n";
}

// Works like synthetic_rss with Atom entries. The title is declared type html, so its doubly
// escaped ampersand reads as "&amp;" in the XML text and as "&" once taken as HTML.
std::string synthetic_atom(int entries, size_t until_bytes = 0) {
    std::string d;
    d.reserve(until_bytes + (64 << 10));
    d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
                    "<title>Synthetic</title><id>urn:x</id><updated>2026-01-09T08:05:00Z</updated>\n";
    for (int i = 0; i < entries || d.size() < until_bytes; ++i) {
        const std::string n = std::to_string(i);
        d += "<entry><title type=\"html\">Entry number " + n + " &amp;amp; friends</title><id>tag:example.org,2026:" +
             n + "</id><link rel=\"self\" href=\"https://example.org/api/" + n +
             "\"/><link rel=\"alternate\" href=\"https://example.org/posts/" + n +
             "\"/><published>2026-01-09T08:05:00+01:00</published><updated>2026-01-10T10:00:00.123Z</updated>"
             "<summary>A short summary of entry " + n + ".</summary><content type=\"html\">&lt;p&gt;The full text of "
             "entry " + n + ", several sentences long. Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed "
             "do eiusmod tempor incididunt ut labore et dolore magna aliqua.&lt;/p&gt;</content></entry>\n";
    }
    return d + "</feed>\n";
}

// Totals over all rounds and documents: CPU seconds, bytes fed in, and items returned. Because
// bytes are counted once per round, bytes / seconds is throughput whatever the round count.
struct Figures {
    double seconds = 0;
    size_t bytes = 0;
    size_t items = 0;
};

template <class F>
Figures run(const std::vector<std::string>& docs, int rounds, F&& one) {
    Figures f;
    const double start = cpu_seconds();
    for (int r = 0; r < rounds; ++r)
        for (const auto& d : docs) {
            f.items += one(d);
            f.bytes += d.size();
        }
    f.seconds = cpu_seconds() - start;
    return f;
}

// A failed parse counts as 0 items, but run still adds its bytes and time.
size_t feed_items(const std::string& d) {
    auto r = parse_feed(d);
    return r ? r->items.size() : 0;
}

// The same parser options parse_feed uses, so that only the feed reading
// on top (and the once-per-parse set-up) makes the difference.
size_t bare_tree(const std::string& d) {
    // Returns 0, so the tree's Figures always report 0 items; only its bytes and seconds are
    // compared.
    xmlDocPtr doc = xmlReadMemory(d.data(), static_cast<int>(d.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
    if (doc) xmlFreeDoc(doc);
    return 0;
}

// The best of five measurements, alternating the two, each after a warm-up
// round: the machine is shared, and the best run is the least disturbed.
template <class F>
Figures best(const std::vector<std::string>& docs, int rounds, F&& one, Figures* seed = nullptr) {
    // Takes one fresh measurement.
    Figures b = run(docs, rounds, one);
    // A faster seed from report's previous round replaces it, so b ends as the fastest so far.
    // Example: seed 0.40 s, this run 0.43 s, so b keeps 0.40 s.
    if (seed && seed->seconds > 0 && seed->seconds < b.seconds) b = *seed;
    return b;
}

void report(const char* name, const std::vector<std::string>& docs, int rounds) {
    // One untimed round of each first, so the first timed round does not carry first-use costs
    // that later rounds lack.
    run(docs, 1, feed_items);
    run(docs, 1, bare_tree);
    Figures ours, tree;
    // The two sides alternate over five rounds, so both meet the same stretch of machine load.
    // Round 0 passes no seed because ours and tree hold no measurement yet.
    for (int k = 0; k < 5; ++k) {
        ours = best(docs, rounds, feed_items, k ? &ours : nullptr);
        tree = best(docs, rounds, bare_tree, k ? &tree : nullptr);
    }
    const double mb = 1024.0 * 1024.0;
    // The ratio is our CPU seconds over the bare tree's. For example, 0.60 s against 0.20 s prints
    // 3.00x, the cost of parse_feed as a multiple of building the tree alone.
    std::printf("%-28s %8.1f MB/s %10.0f items/s   bare tree parse %8.1f MB/s   ratio %.2fx (CPU time)\n", name,
                ours.bytes / mb / ours.seconds, ours.items / ours.seconds, tree.bytes / mb / tree.seconds,
                ours.seconds / tree.seconds);
}


// Peak resident size in kB, from the VmHWM line. rfind at position 0 is a prefix test, and atol
// skips the spaces after the 6-character tag. Returns -1 when no such line exists.
long vm_hwm_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// In a child process: build the document, reset the peak (clear_refs 5),
// run one parse, report the peak against the document's size. The peak
// includes the document itself, held by the caller as the service does.
void memory_case(const char* name, bool atom, size_t bytes, bool bare) {
    // Flushes before fork so that output buffered in the parent is not written a second time by
    // the child.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Built inside the child, so the parent's memory never holds the document and each case
        // starts from the same parent.
        const std::string doc = atom ? synthetic_atom(0, bytes) : synthetic_rss(0, bytes);
        const long before = vm_hwm_kb();
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Read right after the reset; compared with before on the report line to show whether the
        // reset took effect.
        const long reset = vm_hwm_kb();
        size_t items = 0;
        if (bare) {
            bare_tree(doc);
        } else {
            auto r = parse_feed(doc);
            items = r ? r->items.size() : 0;
        }
        const long peak = vm_hwm_kb();
        const double mb = static_cast<double>(doc.size()) / 1048576.0;
        std::printf("%-34s %6.1f MB  %7zu items  peak %7.1f MB = %.2fx the document (%s)\n", name, mb, items,
                    peak / 1024.0, peak / 1024.0 / mb, reset < before ? "peak reset" : "peak NOT reset");
        std::fflush(stdout);
        // _exit ends the child without running exit handlers or flushing inherited buffers again;
        // its own output was flushed on the line before.
        _exit(0);
    }
    int status = 0;
    // Waiting keeps the four cases sequential, so their lines do not interleave and no two
    // children hold memory at once.
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TARNWICK_LOG", "off", 1);
    init_logging();
    xmlInitParser();
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
        // The argument is in MB; the default 50 gives 52428800 bytes.
        const size_t bytes = static_cast<size_t>((argc > 2 ? std::atof(argv[2]) : 50.0) * 1048576);
        memory_case("parse_feed, synthetic RSS 2.0", false, bytes, false);
        memory_case("parse_feed, synthetic Atom", true, bytes, false);
        memory_case("bare libxml2 tree, synthetic RSS 2.0", false, bytes, true);
        memory_case("bare libxml2 tree, synthetic Atom", true, bytes, true);
        return 0;
    }
    const std::filesystem::path corpus =
        argc > 1 ? argv[1] : std::filesystem::path(TARNWICK_CORPUS_DIR) / "feeds";
    const auto docs = load_corpus(corpus);
    size_t total = 0;
    for (const auto& d : docs) total += d.size();
    std::printf("corpus: %zu documents, %.1f MB\n", docs.size(), total / 1048576.0);
    // The corpus gets 5 rounds per measurement; the single large synthetic documents get 10.
    report("corpus (all documents)", docs, 5);

    const std::vector<std::string> rss{synthetic_rss(5000)};
    const std::vector<std::string> atom{synthetic_atom(5000)};
    std::printf("synthetic RSS 2.0: 5000 items, %.1f MB; Atom: 5000 entries, %.1f MB\n", rss[0].size() / 1048576.0,
                atom[0].size() / 1048576.0);
    report("synthetic RSS 2.0, 5000", rss, 10);
    report("synthetic Atom, 5000", atom, 10);
    return 0;
}
