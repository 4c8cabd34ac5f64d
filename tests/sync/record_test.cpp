// The record that ends every run in the log, and the reader of the last
// runs from the log and its older part.
#include "sync/run/record.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvaden;

namespace {

RunRecord sample()
{
    RunRecord r;
    r.start = "2026-12-15T02:00:01";
    r.mode = "copy";
    r.exitCode = 3;
    r.end = "complete";
    r.added = 12;
    r.present = 345;
    r.leftOut = 2;
    r.passedOver = 1;
    r.rolesRemoved = 4;
    r.rolesGivenBack = 5;
    r.seconds = 12.34;
    r.pid = 4711;
    return r;
}

void expectSame(const RunRecord &a, const RunRecord &b)
{
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.exitCode, b.exitCode);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.added, b.added);
    EXPECT_EQ(a.present, b.present);
    EXPECT_EQ(a.leftOut, b.leftOut);
    EXPECT_EQ(a.passedOver, b.passedOver);
    EXPECT_EQ(a.rolesRemoved, b.rolesRemoved);
    EXPECT_EQ(a.rolesGivenBack, b.rolesGivenBack);
    EXPECT_EQ(a.pid, b.pid);
}

void write(const std::string &file, const std::string &text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string logged(const RunRecord &r)
{
    return "2026-12-15 02:00:02 [" + std::to_string(r.pid) + "] " + recordLine(r) + "\n";
}

}  // namespace

// The line is the documented one, and reads back as it was, with or
// without the log's date, time and process id in front.
TEST(RunRecord, IsTheDocumentedLineAndReadsBack)
{
    const RunRecord r = sample();
    const std::string line = recordLine(r);
    EXPECT_EQ(line, "run record: start=2026-12-15T02:00:01 mode=copy exit=3 end=complete added=12 present=345 "
                    "left-out=2 passed-over=1 roles-removed=4 roles-given-back=5 seconds=12.3 pid=4711");
    for (const std::string &text : {line, "2026-12-15 02:00:02 [4711] " + line}) {
        const std::optional<RunRecord> back = parseRecord(text);
        ASSERT_TRUE(back) << text;
        expectSame(*back, r);
        EXPECT_DOUBLE_EQ(back->seconds, 12.3);
    }
}

// Only a record is one: not another line of the log, not a name that
// holds the record's words, not one without its start, mode or exit code.
// A field it does not know is passed over, one it lacks keeps its default.
TEST(RunRecord, OnlyARecordLineIsRead)
{
    const struct {
        const char *line;
        bool record;
    } cases[] = {
        {"2026-12-15 02:00:02 [1] end 1 added, 0 already on the site, 0 left out, 0.1 seconds", false},
        {"2026-12-15 02:00:02 [1] added 5 5run record: start=x mode=copy exit=0", false},
        {"2026-12-15 02:00:02 [1] run record: mode=copy exit=0", false},
        {"2026-12-15 02:00:02 [1] run record: start=x exit=0", false},
        {"2026-12-15 02:00:02 [1] run record: start=x mode=copy exit=zero", false},
        {"2026-12-15 02:00:02 [1] run record: start=x mode=copy", false},
        {"", false},
        {"2026-12-15 02:00:02 [1] run record: start=x mode=window exit=4", true},
        {"2026-12-15 02:00:02 [1] run record: start=x mode=copy exit=0 later=field added=7", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseRecord(c.line).has_value(), c.record) << c.line;
    const std::optional<RunRecord> later =
        parseRecord("2026-12-15 02:00:02 [1] run record: start=x mode=copy exit=0 later=field added=7");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->added, 7u);
    EXPECT_EQ(later->present, 0u);
    EXPECT_EQ(later->end, "");
}

// The last runs come newest first, from the log and then its older part,
// at most as many as asked; the other lines and a last line still being
// written are passed over.
TEST(LastRuns, NewestFirstFromTheLogAndItsOlderPart)
{
    TempDir dir;
    const std::string log = dir.filePath("korvaden.log");
    std::string older, newer;
    for (int i = 1; i <= 5; ++i) {
        RunRecord r = sample();
        r.pid = i;
        (i <= 3 ? older : newer) += "2026-12-15 02:00:00 [" + std::to_string(i) + "] start korvaden --copy\n" + logged(r);
    }
    RunRecord partial = sample();
    partial.pid = 6;
    newer += logged(partial);
    newer.pop_back();   // its line break not written yet
    write(log + ".1", older);
    write(log, newer);

    const LastRuns four = lastRuns(log, 4);
    EXPECT_EQ(four.failure, "");
    ASSERT_EQ(four.runs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(four.runs[i].pid, static_cast<long>(5 - i));
    expectSame(four.runs[0], [] { RunRecord r = sample(); r.pid = 5; return r; }());
    EXPECT_EQ(lastRuns(log, 10).runs.size(), 5u);
    EXPECT_TRUE(lastRuns(log, 0).runs.empty());

    // Without the older part, or without any log: what there is, no failure.
    std::filesystem::remove(log + ".1");
    EXPECT_EQ(lastRuns(log, 10).runs.size(), 2u);
    const LastRuns none = lastRuns(dir.filePath("never.log"), 10);
    EXPECT_TRUE(none.runs.empty());
    EXPECT_EQ(none.failure, "");
}

// A log that cannot be read is said so in the result, and the older part
// is still read; nothing is thrown.
TEST(LastRuns, ALogThatCannotBeReadIsToldNotThrown)
{
    TempDir dir;
    const std::string log = dir.filePath("korvaden.log");
    std::filesystem::create_directory(log);
    write(log + ".1", logged(sample()));
    LastRuns out;
    EXPECT_NO_THROW(out = lastRuns(log, 10));
    EXPECT_EQ(out.failure, "The run log \"" + log + "\" cannot be read (it cannot be opened).");
    ASSERT_EQ(out.runs.size(), 1u);
    EXPECT_EQ(out.runs[0].pid, 4711);
}
