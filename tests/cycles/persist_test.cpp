#include "cycles/persist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace tarnwick {
namespace {

using testing::TempDir;

class PersistTest : public ::testing::Test {
protected:
    PersistTest() { settings.state_file = dir.file("state.json"); }
    State load() const {
        auto loaded = load_state(settings.state_file, "");
        EXPECT_TRUE(loaded.has_value());
        return loaded.value_or(State{});
    }

    TempDir dir;
    Settings settings;
    State state;
    testing::LogCapture logs;
};

TEST_F(PersistTest, DryRunWritesOnlyTheMomentsItKeeps) {
    struct Case {
        SaveMoment moment;
        bool written_under_dry_run;
    } cases[] = {
        {SaveMoment::FilteredKeys, true}, {SaveMoment::Delivered, true},  {SaveMoment::BurstHold, false},
        {SaveMoment::BurstAdopt, false},  {SaveMoment::FailureAlert, true}, {SaveMoment::Recovery, false},
        {SaveMoment::WatchCheck, true},   {SaveMoment::EndOfPass, false},
    };
    for (bool dry_run : {false, true}) {
        for (const Case& c : cases) {
            std::filesystem::remove(settings.state_file);
            settings.dry_run = dry_run;
            Persist persist(settings, state);
            ASSERT_OK(persist.save(state, c.moment));
            const bool want = !dry_run || c.written_under_dry_run;
            EXPECT_EQ(std::filesystem::exists(settings.state_file), want)
                << "moment " << static_cast<int>(c.moment) << " dry_run " << dry_run;
            EXPECT_EQ(persist.writes(), want ? 1u : 0u);
        }
    }
}

TEST_F(PersistTest, EndOfPassWritesOnlyWhatChangedSinceTheLastWrite) {
    state.feeds["a"].seen = {"/1"};
    state.note_change();
    Persist persist(settings, state);  // as loaded: nothing to write
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(settings.state_file));

    state.feeds["a"].fail_streak = 3;
    state.note_change();
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 1u);
    EXPECT_EQ(load(), state);
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 1u);

    // A save in the pass already wrote the change.
    state.seeded.insert("u");
    state.note_change();
    ASSERT_OK(persist.save(state, SaveMoment::Delivered));
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 2u);

    settings.dry_run = true;
    Persist dry(settings, state);
    state.feeds["a"].fail_streak = 4;
    state.note_change();
    EXPECT_FALSE(dry.end_pass(state));
    EXPECT_EQ(dry.writes(), 0u);
}

// What the end of a pass knows comes from the change count alone: the
// changes the cycles make count themselves, and a new FeedState counts.
TEST_F(PersistTest, TheCyclesChangesCountThemselves) {
    Persist persist(settings, state);
    FeedState& a = state.feed_state("a");
    EXPECT_EQ(&state.feed_state("a"), &a);  // found again, not a second change
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(load(), state);
    EXPECT_EQ(persist.writes(), 1u);

    // A change nobody noted goes unwritten: nothing walks the state to
    // find it.
    a.fail_streak = 9;
    EXPECT_FALSE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 1u);

    // The count is not part of the state's value.
    State copy = state;
    copy.note_change();
    EXPECT_EQ(copy, state);
}

TEST_F(PersistTest, AFailedSaveMarksThePassAndIsRetriedAtItsEnd) {
    testing::write_file(dir.file("file"), "x");
    settings.state_file = dir.file("file") + "/state.json";
    Persist persist(settings, state);
    state.feeds["a"].fail_streak = 1;
    state.note_change();
    persist.save_or_warn(state, SaveMoment::WatchCheck);
    auto lines = logs.with_message("could not save state");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(*lines[0].field("error"), "writing temp state file " + settings.state_file + ".tmp");
    ASSERT_NE(lines[0].field("cause"), nullptr);
    EXPECT_NE(*lines[0].field("cause"), *lines[0].field("error"));

    // The end of the pass tries again (and fails again), then reports it.
    EXPECT_TRUE(persist.end_pass(state));
    EXPECT_EQ(persist.writes(), 2u);
    EXPECT_EQ(logs.count("could not save state"), 2u);

    // The next pass starts afresh, and a working file is written at its end.
    settings.state_file = dir.file("state.json");
    Persist fixed(settings, State{});
    EXPECT_FALSE(fixed.end_pass(state));
    EXPECT_EQ(load(), state);
}

}  // namespace
}  // namespace tarnwick
