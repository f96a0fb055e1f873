#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cycles/explain.h"
#include "shell/run_modes.h"

namespace tarnwick {

namespace {

// Feed texts are outside input: a raw ESC or CR from a hostile feed must not
// drive the terminal. Line feeds and tabs of message texts stay.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

const Feed* find_feed(const std::vector<Feed>& feeds, std::string_view wanted) {
    for (const Feed& f : feeds)
        if (f.url == wanted) return &f;
    for (const Feed& f : feeds)
        if (f.label && *f.label == wanted) return &f;
    return nullptr;
}

}  // namespace

Result<std::string> explain_report(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client,
                                   const State& state, std::string_view wanted) {
    const Feed* feed = find_feed(feeds, wanted);
    if (feed == nullptr) return fail(fmt::format("no feed with url or label {} in {}", wanted, settings.feeds_file));
    const std::vector<ExplainedEntry> entries =
        TRY(explain_feed(client, *feed, state, ExplainOptions{.seed_on_first_run = settings.seed_on_first_run}));

    std::string out = fmt::format("{}{}: {} entries, in document order\n", printable(display_name(*feed)),
                                  feed->enabled ? "" : " (disabled)", entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExplainedEntry& e = entries[i];
        out += fmt::format("{}. {}: {}\n", i + 1, e.key ? printable(*e.key) : "(no key)", printable(describe(e.verdict)));
        if (e.message) out += printable(*e.message) + "\n\n";
    }
    return out;
}

int run_explain(const Settings& settings, const std::vector<Feed>& feeds, HttpClient& client, const State& state,
                std::string_view wanted) {
    Result<std::string> report = explain_report(settings, feeds, client, state, wanted);
    if (!report) {
        std::fflush(stdout);
        std::fputs((report.error().report() + "\n").c_str(), stderr);
        return 1;
    }
    std::fwrite(report->data(), 1, report->size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarnwick
