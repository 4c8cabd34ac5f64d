/*
 * Turns a run's outcome into a record, writes the record as one line of text and reads such lines
 * back from the log. Writing and parsing share the pattern in msg::kRunRecord, so the text before
 * its first field is also what marks a line as a record. Looking back reads the older log part and
 * then the current one into the same bounded queue, which is reversed at the end. Lines that do
 * not parse are passed over without a message.
 */
#include "sync/run/record.h"

#include "db/paths.h"
#include "sync/clock.h"
#include "sync/run/exitcode.h"
#include "sync/run/run.h"
#include "sync/syncmessages.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvaden {

namespace {

// What every record's text begins with: its pattern up to the first field.
std::string_view recordPrefix()
{
    // The cut falls just before "start=", so that parseRecord, having removed the prefix, still
    // finds start as an ordinary field.
    const std::string_view pattern = msg::kRunRecord.pattern;
    return pattern.substr(0, pattern.find("start="));
}

const char *endName(const RunOutcome &outcome)
{
    switch (outcome.end) {
    case RunOutcome::End::CouldNotStart:
        return "could-not-start";
    case RunOutcome::End::NotRun:
        return "not-run";
    case RunOutcome::End::Stopped:
        return "stopped";
    case RunOutcome::End::Interrupted:
        return "interrupted";
    case RunOutcome::End::WalkedThrough:
        break;
    }
    return "complete";
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD HH:MM:SS [pid] " at the start of a log line: its length, or 0.
std::size_t logPrefixLength(std::string_view line)
{
    // A '0' in the shape stands for any digit, every other character for itself. For "2026-12-15
    // 02:00:01 [4711] " the shape covers 21 characters, the digits end at index 25 and the result
    // is 27. Zero lets parseRecord treat the line as one without a log prefix.
    constexpr std::string_view shape = "0000-00-00 00:00:00 [";
    if (line.size() < shape.size())
        return 0;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !isDigit(line[i]) : line[i] != shape[i])
            return 0;
    std::size_t i = shape.size();
    while (i < line.size() && isDigit(line[i]))
        ++i;
    if (i + 1 >= line.size() || line[i] != ']' || line[i + 1] != ' ')
        return 0;
    return i + 2;
}

std::optional<std::size_t> count(std::string_view value)
{
    // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t.
    if (value.empty() || value.size() > 18)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : value) {
        if (!isDigit(c))
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// The records of one file, oldest first, the file's failure in `failure`.
void readRecords(const std::string &file, std::deque<RunRecord> &into, std::size_t n, std::string &failure)
{
    const std::filesystem::path path = pathFromUtf8(file);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return;
    std::ifstream in;
    // Only a regular file is opened. A directory, or a path whose status cannot be read, leaves
    // the stream closed and is reported below as not opened.
    if (status.type() == std::filesystem::file_type::regular)
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        // The first failure is kept: one from the older log part is not replaced by one from the
        // current part.
        if (failure.empty())
            failure = render(msg::kLogNotRead, {file, render(msg::kLogNotOpened)});
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A last line without its line break may be one still being
        // written by another process.
        if (in.eof())
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (std::optional<RunRecord> record = parseRecord(line)) {
            // Dropping from the front keeps the newest n records, and memory stays bounded however
            // long the log is.
            into.push_back(std::move(*record));
            if (into.size() > n)
                into.pop_front();
        }
    }
    if (in.bad() && failure.empty())
        failure = render(msg::kLogNotRead, {file, render(msg::kLogReadingFailed)});
}

}  // namespace

std::string recordTime(std::time_t t)
{
    const std::tm local = localTime(t);
    char out[64];
    // The T between date and time keeps the value free of blanks, at which parseRecord splits the
    // fields.
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return out;
}

RunRecord recordOf(const RunOutcome &outcome)
{
    RunRecord r;
    r.start = recordTime(outcome.startedAt);
    // Gives "preview" or "copy"; "window" is not set here.
    r.mode = outcome.preview() ? "preview" : "copy";
    r.exitCode = exitCodeOf(outcome);
    r.end = endName(outcome);
    // As the summary counts them: a preview that walked through, the users
    // a copy would add before any stop.
    r.added = outcome.preview() && outcome.end == RunOutcome::End::WalkedThrough ? outcome.users.size()
                                                                                 : outcome.counts.added;
    r.present = outcome.counts.present;
    r.leftOut = outcome.counts.skipped;
    // A preview passes nobody over itself, so its number comes from the forecast of what a copy
    // would do.
    r.passedOver = outcome.preview() ? outcome.forecast.passedOver.size() : outcome.walk.passedOver.size();
    // Without a leavers' pass both role counts stay 0, so a record does not tell "no pass" from
    // "nothing done".
    if (outcome.leavers) {
        r.rolesRemoved = outcome.leavers->done(LeaverEntry::Kind::Leaver);
        r.rolesGivenBack = outcome.leavers->done(LeaverEntry::Kind::Returner);
    }
    r.seconds = outcome.seconds;
    r.pid = processId();
    return r;
}

std::string recordLine(const RunRecord &r)
{
    char seconds[32];
    // One decimal is kept, so 0.64 is written as 0.6 and reads back as 0.6.
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    const auto n = [](std::size_t v) { return std::to_string(v); };
    const std::string counts =
        render(msg::kRunRecordCounts, {n(r.added), n(r.present), n(r.leftOut), n(r.passedOver),
                                       n(r.rolesRemoved), n(r.rolesGivenBack)});
    return render(msg::kRunRecord,
                  {r.start, r.mode, std::to_string(r.exitCode), r.end, counts, seconds, std::to_string(r.pid)});
}

// Fields may come in any order, and a repeated one overwrites the earlier value. The record owns
// copies of its texts, so it may outlive the line it was read from.
std::optional<RunRecord> parseRecord(std::string_view line)
{
    line.remove_prefix(logPrefixLength(line));
    const std::string_view prefix = recordPrefix();
    if (line.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    line.remove_prefix(prefix.size());
    RunRecord r;
    bool start = false, mode = false, exit = false;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        // For the last field blank is npos, and substr then takes the rest of the line. Two blanks
        // in a row give an empty field, which has no '=' and is skipped.
        const std::string_view field = line.substr(0, blank);
        line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        const std::optional<std::size_t> number = count(value);
        // A value that is no plain number leaves the count at its default of 0 and does not reject
        // the record.
        const auto set = [&](std::size_t &to) {
            if (number)
                to = *number;
        };
        if (name == "start") {
            r.start = std::string(value);
            start = !value.empty();
        } else if (name == "mode") {
            r.mode = std::string(value);
            mode = !value.empty();
        } else if (name == "exit") {
            // The exit code is stricter than the counts: "256", "-1" or an empty value clears the
            // flag, and the line is then refused at the end.
            exit = number.has_value() && *number < 256;
            if (exit)
                r.exitCode = static_cast<int>(*number);
        } else if (name == "end") {
            r.end = std::string(value);
        } else if (name == "added") {
            set(r.added);
        } else if (name == "present") {
            set(r.present);
        } else if (name == "left-out") {
            set(r.leftOut);
        } else if (name == "passed-over") {
            set(r.passedOver);
        } else if (name == "roles-removed") {
            set(r.rolesRemoved);
        } else if (name == "roles-given-back") {
            set(r.rolesGivenBack);
        } else if (name == "seconds") {
            r.seconds = std::strtod(std::string(value).c_str(), nullptr);
        } else if (name == "pid") {
            if (number)
                r.pid = static_cast<long>(*number);
        }
    }
    // These three fields are what makes a line a record; the others may be missing and keep their
    // defaults.
    if (!start || !mode || !exit)
        return std::nullopt;
    return r;
}

LastRuns lastRuns(const std::string &logFile, std::size_t n)
{
    LastRuns out;
    if (n == 0)
        return out;
    try {
        std::deque<RunRecord> records;
        // The older part goes first so that newer records push out older ones. With n = 2, A and B
        // in the older part and C in the current log, the queue ends as B, C and the result is C,
        // B.
        readRecords(logFile + ".1", records, n, out.failure);
        readRecords(logFile, records, n, out.failure);
        out.runs.assign(records.rbegin(), records.rend());
    } catch (const std::exception &error) {
        // An exception while reading skips the assignment above, so no runs are returned, not even
        // those already read.
        out.failure = render(msg::kLogNotRead, {logFile, error.what()});
    }
    return out;
}

}  // namespace korvaden
