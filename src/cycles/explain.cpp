/*
 * Runs the cycle's planner over a feed's items and reports each entry's verdict, with the message
 * that would be posted. Only explain_feed touches the network, with one fetch; the state is never
 * changed.
 */
#include "cycles/explain.h"

#include <utility>

#include "common/sys.h"
#include "compose/message.h"
#include "cycles/feed_cycle.h"
#include "selection/plan.h"

namespace tarnwick {

std::vector<ExplainedEntry> explain_items(const Feed& feed, const std::vector<Item>& items, const State& state,
                                          const ExplainOptions& options) {
    // Without a fixed now, the verdicts are decided at the current clock.
    const FeedPlan plan = plan_feed(feed, items, state,
                                    PlanOptions{options.seed_on_first_run, options.now.value_or(now_unix())});
    std::vector<ExplainedEntry> out;
    out.reserve(plan.entries.size());
    for (const PlannedEntry& e : plan.entries) {
        // e.index points back into items; the message stays empty unless the verdict is WouldPost.
        ExplainedEntry explained{items[e.index], e.key, e.verdict, std::nullopt};
        if (e.verdict.verdict == Verdict::WouldPost) explained.message = compose_message(explained.item, feed);
        out.push_back(std::move(explained));
    }
    return out;
}

Result<std::vector<ExplainedEntry>> explain_feed(HttpClient& client, const Feed& feed, const State& state,
                                                 const ExplainOptions& options) {
    const Channel channel = TRY(fetch_channel(client, feed));
    return explain_items(feed, channel.items, state, options);
}

}  // namespace tarnwick
