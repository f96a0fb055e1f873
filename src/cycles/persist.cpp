/*
 * Writes the state file, skipping some save moments under DRY_RUN, and remembers whether any write
 * failed and which change count was last written. end_pass writes only when state.changes differs
 * from that count, then reports and clears the failure flag.
 */
#include "cycles/persist.h"

#include <string_view>

#include "common/log.h"

namespace tarnwick {

namespace {

// Under DRY_RUN, filtered keys, deliveries, failure alerts and watch checks are still written;
// burst holds, adoptions, recovery and the end-of-pass save are not.
bool written_under_dry_run(SaveMoment moment) {
    switch (moment) {
        case SaveMoment::FilteredKeys:
        case SaveMoment::Delivered:
        case SaveMoment::FailureAlert:
        case SaveMoment::WatchCheck: return true;
        case SaveMoment::BurstHold:
        case SaveMoment::BurstAdopt:
        case SaveMoment::Recovery:
        case SaveMoment::EndOfPass: return false;
    }
    return false;
}

}  // namespace

Persist::Persist(const Settings& settings, const State& loaded)
    : path_(settings.state_file), dry_run_(settings.dry_run), written_changes_(loaded.changes) {}

Result<void> Persist::save(const State& state, SaveMoment moment) {
    if (dry_run_ && !written_under_dry_run(moment)) return {};
    return write(state);
}

Result<void> Persist::write(const State& state) {
    ++writes_;
    Result<void> saved = save_state(state, path_);
    if (!saved) {
        // failed_ stays set until end_pass reads and clears it.
        failed_ = true;
        return saved;
    }
    // Only a successful write advances written_changes_, so a failed write's changes still differ
    // at end_pass and are written again there.
    written_changes_ = state.changes;
    return {};
}

void Persist::save_or_warn(const State& state, SaveMoment moment) {
    if (Result<void> saved = save(state, moment); !saved) warn(saved.error());
}

void Persist::warn(const Error& error) {
    log_warn("could not save state", {{"error", error.message()}, {"cause", error.root_cause()}});
}

bool Persist::end_pass(const State& state) {
    // Under DRY_RUN end_pass never writes, but still reports and clears earlier failures.
    if (!dry_run_) {
        if (state.changes != written_changes_)
            if (Result<void> saved = write(state); !saved) warn(saved.error());
    }
    const bool failed = failed_;
    failed_ = false;
    return failed;
}

}  // namespace tarnwick
