/*
 * Turns Verdict values into the fixed words and the "name (detail)" strings that the cycle's DEBUG
 * lines and --explain print.
 */
#include "selection/verdict.h"

namespace tarnwick {

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::NoKey: return "no key";
        case Verdict::Seen: return "already seen";
        case Verdict::Filtered: return "filtered";
        case Verdict::TooOld: return "too old";
        case Verdict::Seeded: return "seeded";
        case Verdict::HeldByBurst: return "held by burst";
        case Verdict::Adopted: return "adopted by burst guard";
        case Verdict::Paused: return "paused";
        case Verdict::WouldPost: return "would post";
        case Verdict::Posted: return "posted";
        case Verdict::LeftForNextPass: return "left for next pass";
    }
    // Every enumerator returns inside the switch, so this is reached only by a value outside them,
    // such as one cast from an integer.
    return "";
}

std::string describe(const EntryVerdict& verdict) {
    std::string out(verdict_name(verdict.verdict));
    if (!verdict.detail.empty()) out += " (" + verdict.detail + ")";
    return out;
}

}  // namespace tarnwick
