// When the state file is written. Every write of the service goes through
// Persist::save, and this list is every moment at which one happens:
//
//   moment          when                                           under DRY_RUN
//   FilteredKeys    a feed's filtered entries were recorded as seen  written
//   Delivered       right after each delivered post                  (nothing is posted)
//   BurstHold       the burst guard paused a feed                    not written
//   BurstAdopt      the burst guard adopted a feed's entries         not written
//   FailureAlert    a feed's failure alert was raised                written
//   Recovery        a failing feed succeeded again                   not written
//   WatchCheck      a watched site was checked                       written
//   EndOfPass       after both cycles, when the state in memory      not written
//                   changed since it was last written
//
// Nothing else writes it: not start-up, not the health check, not the
// shutdown. Seeding a new feed's backlog writes nothing by itself: a feed
// seeded again after a crash posts nothing, so its keys wait for the next
// save of the pass or for EndOfPass, and a pass that seeds a thousand new
// feeds writes the file once. The same goes for failure streaks, cleared
// burst pauses and new FeedState entries.
//
// Inside a feed (FilteredKeys, Delivered, BurstHold, BurstAdopt) a failed
// save ends the feed with the error, which failure tracking counts; the
// other moments log a warning and go on. Either way the change stays in
// memory for the next save, and the pass counts as having failed a save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "config/settings.h"
#include "state/state.h"

namespace tarnwick {

enum class SaveMoment { FilteredKeys, Delivered, BurstHold, BurstAdopt, FailureAlert, Recovery, WatchCheck, EndOfPass };

class Persist {
public:
    // loaded: the State as loaded at start-up, taken as what the file holds.
    Persist(const Settings& settings, const State& loaded);

    // Writes state at moment, unless the moment is one DRY_RUN skips (then
    // returns success without writing). EndOfPass: see end_pass.
    Result<void> save(const State& state, SaveMoment moment);

    // save, with a failure logged as WARN "could not save state" (error,
    // cause) and dropped.
    void save_or_warn(const State& state, SaveMoment moment);

    // Ends a pass: writes state once when it changed since it was last
    // written, as its change count tells (never under DRY_RUN), then
    // reports whether any save of the pass failed and starts counting
    // afresh.
    bool end_pass(const State& state);

    // Whole-file writes attempted so far (tests and benchmarks).
    size_t writes() const { return writes_; }

private:
    Result<void> write(const State& state);
    static void warn(const Error& error);

    std::string path_;
    bool dry_run_;
    uint64_t written_changes_;  // state.changes at the last write
    size_t writes_ = 0;
    bool failed_ = false;
};

}  // namespace tarnwick
