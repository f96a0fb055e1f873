#include "cycles/persist.h"

#include <string_view>

#include "common/log.h"

namespace tarnwick {

namespace {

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

// A digest of the state's file text, computed piecewise so the text is
// never held whole. 64-bit FNV-1a: a change that keeps the digest would go
// unwritten only until the next save.
uint64_t state_digest(const State& state) {
    uint64_t h = 14695981039346656037ull;
    (void)write_state_json_chunked(state, 64 * 1024, [&h](std::string_view piece) {
        for (unsigned char c : piece) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return true;
    });
    return h;
}

}  // namespace

Persist::Persist(const Settings& settings, const State& loaded)
    : path_(settings.state_file), dry_run_(settings.dry_run), written_digest_(state_digest(loaded)) {}

Result<void> Persist::save(const State& state, SaveMoment moment) {
    if (dry_run_ && !written_under_dry_run(moment)) return {};
    return write(state, state_digest(state));
}

Result<void> Persist::write(const State& state, uint64_t digest) {
    ++writes_;
    Result<void> saved = save_state(state, path_);
    if (!saved) {
        failed_ = true;
        return saved;
    }
    written_digest_ = digest;
    return {};
}

void Persist::save_or_warn(const State& state, SaveMoment moment) {
    if (Result<void> saved = save(state, moment); !saved) warn(saved.error());
}

void Persist::warn(const Error& error) {
    log_warn("could not save state", {{"error", error.message()}, {"cause", error.root_cause()}});
}

bool Persist::end_pass(const State& state) {
    if (!dry_run_) {
        const uint64_t digest = state_digest(state);
        if (digest != written_digest_)
            if (Result<void> saved = write(state, digest); !saved) warn(saved.error());
    }
    const bool failed = failed_;
    failed_ = false;
    return failed;
}

}  // namespace tarnwick
