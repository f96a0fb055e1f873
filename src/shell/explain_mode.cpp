#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/credentials.h"
#include "common/text.h"
#include "cycles/explain.h"
#include "shell/run_modes.h"

namespace tarnwick {

namespace {

// Feed texts are outside input: a raw ESC or CR from a hostile feed must not
// drive the terminal, nor a C1 control (U+009B is a CSI of its own). C0 and
// DEL are written "\x1b", C1 "\u{9b}" as the log writes it. Line feeds and
// tabs of message texts stay.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t start = i;
        const char32_t scalar = decode_utf8(text, i);
        if (scalar >= 0x80 && scalar <= 0x9f)
            out += fmt::format("\\u{{{:02x}}}", static_cast<uint32_t>(scalar));
        else if (scalar == 0xFFFD)
            out += "\xEF\xBF\xBD";  // also for a byte that is not UTF-8
        else
            out += text.substr(start, i - start);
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
        // The feed named on the command line may itself carry a secret.
        std::fputs((mask_error_credentials(report.error()).report() + "\n").c_str(), stderr);
        return 1;
    }
    std::fwrite(report->data(), 1, report->size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarnwick
