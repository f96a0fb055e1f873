// Log lines for the systemd journal: priority prefixes on every line, no
// timestamp, and recognising the journal stream from JOURNAL_STREAM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

// Error, Warn and Info map to syslog priorities 3, 4 and 6, while both Debug and Trace map to 7,
// because syslog has no priority below debug.
TEST(JournalLog, EveryLevelMapsToItsSyslogPriority) {
    EXPECT_EQ(syslog_priority(LogLevel::Error), 3);
    EXPECT_EQ(syslog_priority(LogLevel::Warn), 4);
    EXPECT_EQ(syslog_priority(LogLevel::Info), 6);
    EXPECT_EQ(syslog_priority(LogLevel::Debug), 7);
    EXPECT_EQ(syslog_priority(LogLevel::Trace), 7);
}

// Each line after a newline gets the "<N>" prefix again, and so do the empty text and a blank
// inner line; a final newline opens no line, so no prefix follows it.
TEST(JournalLog, EveryLineOfAMessageCarriesThePriority) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    } cases[] = {
        {"one line", "abc", "<4>abc"},
        {"empty", "", "<4>"},
        {"two lines", "a\nb", "<4>a\n<4>b"},
        {"blank line inside", "a\n\nb", "<4>a\n<4>\n<4>b"},
        {"trailing line break opens no line", "a\n", "<4>a\n"},
    };
    // Priority 4 is used throughout, so only the line splitting varies between cases.
    for (const Case& c : cases) EXPECT_EQ(with_journal_priority(c.text, 4), c.want) << c.name;
}

// The journal form is "<N>LEVEL tarnwick: text" followed by key=value fields. As the cases show,
// "A b" and "x=y" are quoted while A is not, and in a multi-line message the prefix repeats on
// each line and the fields follow the last line.
TEST(JournalLog, LinesHaveThePriorityTheLevelAndNoTimestamp) {
    LogEvent warn{LogLevel::Warn, "feed poll failed", {{"feed", "A b"}, {"error", "x=y"}}};
    EXPECT_EQ(format_journal_line(warn), "<4>WARN tarnwick: feed poll failed feed=\"A b\" error=\"x=y\"");
    LogEvent post{LogLevel::Info, "DRY_RUN, would post:\n[A] *T*\nhttps://e/1", {{"feed", "A"}}};
    EXPECT_EQ(format_journal_line(post), "<6>INFO tarnwick: DRY_RUN, would post:\n<6>[A] *T*\n<6>https://e/1 feed=A");
    LogEvent trace{LogLevel::Trace, "t", {}};
    EXPECT_EQ(format_journal_line(trace), "<7>TRACE tarnwick: t");
    // The plain form is unchanged.
    EXPECT_EQ(format_log_line(warn, "2026-01-09T08:05:00.123456Z"),
              "2026-01-09T08:05:00.123456Z  WARN tarnwick: feed poll failed feed=\"A b\" error=\"x=y\"");
}

// JOURNAL_STREAM holds "device:inode", and is_journal_stream matches it exactly against fstat of
// fd. Another file's pair, trailing text, a third field, a missing device, an empty value and an
// unset variable all give false.
TEST(JournalLog, TheStreamIsRecognisedByDeviceAndInode) {
    testing::TempDir dir;
    testing::write_file(dir.file("journal"), "");
    testing::write_file(dir.file("other"), "");
    int fd = ::open(dir.file("journal").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    struct stat other {};
    ASSERT_EQ(::stat(dir.file("other").c_str(), &other), 0);
    // The matching value is built from the open descriptor's own stat, the same source
    // is_journal_stream compares against.
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case {
        std::string value;
        bool want;
    } cases[] = {
        {named, true},
        {std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino), false},
        {named + "x", false},
        {named + ":1", false},
        {":" + std::to_string(st.st_ino), false},
        {"", false},
    };
    // setenv with overwrite 1 replaces the value for each case; the variable belongs to the whole
    // process, so it is unset after the loop.
    for (const Case& c : cases) {
        ::setenv("JOURNAL_STREAM", c.value.c_str(), 1);
        EXPECT_EQ(is_journal_stream(fd), c.want) << c.value;
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(is_journal_stream(fd));
    ::close(fd);
}

}  // namespace
}  // namespace tarnwick
