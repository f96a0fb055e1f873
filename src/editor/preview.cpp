/*
 * Works out what a pass would do with one feed by fetching it once and judging its items with the
 * explain code, given the state, the seeding setting and the time. Each explained entry is copied
 * into a PreviewEntry, with a missing title, link, date or key written as an empty string. A
 * verdict that concerns the whole feed becomes a single note over the list, not a rule on each
 * row.
 */
#include "editor/preview.h"

#include <fmt/format.h>

#include "cycles/explain.h"
#include "cycles/feed_cycle.h"
#include "selection/verdict.h"

namespace tarnwick::editor {

namespace {

// One line for what holds the whole feed rather than single entries, told
// once above the list instead of on every row.
std::optional<std::string> feed_note(const EntryVerdict& v) {
    // Only these four verdicts yield a note. For any other verdict this returns nullopt, and
    // preview_feed shows that verdict's detail as the entry's rule.
    switch (v.verdict) {
        case Verdict::Seeded:
            return "first sight: the whole backlog is recorded as seen without posting";
        case Verdict::HeldByBurst:
            return fmt::format("{}: the burst guard holds them back", v.detail);
        case Verdict::Adopted:
            return fmt::format("{}: the burst guard records them as seen without posting", v.detail);
        case Verdict::Paused:
            return fmt::format("the feed is held by a {}", v.detail);
        default:
            return std::nullopt;
    }
}

}  // namespace

Result<Preview> preview_feed(HttpClient& client, const Feed& feed, const State& state, bool seed_on_first_run,
                             int64_t now) {
    // A failed fetch is returned as is, and nothing is judged.
    const Channel channel = TRY(fetch_channel(client, feed));
    const std::vector<ExplainedEntry> explained =
        explain_items(feed, channel.items, state, ExplainOptions{.seed_on_first_run = seed_on_first_run, .now = now});

    Preview preview;
    preview.channel_title = channel.title;
    for (const ExplainedEntry& x : explained) {
        PreviewEntry e;
        e.title = x.item.title.value_or("");
        e.link = x.item.link.value_or("");
        e.date = x.item.pub_date.value_or("");
        e.key = x.key.value_or("");
        e.verdict = std::string(verdict_name(x.verdict.verdict));
        e.message = x.message;
        if (std::optional<std::string> note = feed_note(x.verdict)) {
            // Only the first note is kept. Later entries carrying a note, even a different one,
            // add nothing and leave their rule empty.
            if (preview.notes.empty()) preview.notes.push_back(std::move(*note));
        } else {
            e.rule = x.verdict.detail;
        }
        preview.entries.push_back(std::move(e));
    }
    return preview;
}

}  // namespace tarnwick::editor
