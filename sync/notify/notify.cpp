/*
 * Tells the outside world how a run ended, through the system log and by mail. tellOutcome has
 * runEndOf boil the request and the outcome down to a RunEnd, and tellEnd writes the system log
 * entry from it and then sends a mail if the settings ask for one. The texts for subject, body and
 * log entry are chosen by the RunEnd's exit code, so a new code needs its case in meaning, section
 * and mailSubject. A failure to write or to send goes to the run log and to warn, and leaves the
 * RunEnd as it was.
 */
#include "sync/notify/notify.h"

#include "db/paths.h"
#include "db/text.h"
#include "sync/copy/refusals.h"
#include "sync/run/exitcode.h"
#include "sync/run/runlog.h"
#include "db/shownames.h"
#include "sync/syncmessages.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvaden {

namespace {

std::string hostName()
{
#if defined(_WIN32)
    wchar_t name[256];
    DWORD size = 256;
    // On success size holds the length without the closing zero, so it can serve as the view's
    // length.
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return text::fromWide(std::wstring_view(name, size));
    return "this computer";
#else
    char name[256] = {};
    // The array is zeroed and its last byte is not offered, so even a name that was cut short ends
    // in a zero. An empty name counts as a failure.
    if (::gethostname(name, sizeof name - 1) == 0 && *name)
        return name;
    return "this computer";
#endif
}

std::string programFile()
{
#if defined(_WIN32)
    return moduleFileName(nullptr);
#else
    // Where /proc is not there the link cannot be read and the result is empty; messagesPage then
    // finds no page.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : pathToUtf8(self);
#endif
}

std::string ids(const std::vector<int> &list)
{
    std::string out;
    for (const int id : list)
        out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

std::string students(std::size_t n)
{
    return n == 1 ? std::string("1 student") : std::to_string(n) + " students";
}

// What a run that ended with 5 held back: "3 roles", "the updates of 2
// users", or both.
std::string heldText(const RunEnd &end)
{
    std::string out;
    if (end.heldRoles > 0 || end.heldUpdates == 0)
        out = end.heldRoles == 1 ? render(msg::kOneRole) : render(msg::kRoles, {std::to_string(end.heldRoles)});
    if (end.heldUpdates > 0)
        out += (out.empty() ? "" : " and ")
               + (end.heldUpdates == 1 ? render(msg::kOneUserUpdates)
                                       : render(msg::kUserUpdates, {std::to_string(end.heldUpdates)}));
    return out;
}

// What the exit code means, as --help tells it.
std::string meaning(const RunEnd &end)
{
    // Code 2 stands for two endings, and the list of students passed over tells them apart: a copy
    // that went through without them, or one that stopped.
    switch (end.exitCode) {
    case 0: return "complete";
    case 1: return "could not start";
    case 2: return end.passedOver.empty() ? "stopped at an error" : "complete, students passed over";
    case 3: return "complete, students with an id below 1 left out";
    case 4: return "not run: another copy into the site was still running";
    case 5: return "complete, removals of leavers' roles or updates held back";
    default: return "ended";
    }
}

// The section of docs/messages.md that tells what the run's message means.
std::string section(const RunEnd &end)
{
    switch (end.exitCode) {
    case 1: return "When it starts";
    case 5: return "Leavers";
    case 2:
        return end.stopId != 0 || !end.passedOver.empty() ? "During a copy" : "--copy and --preview only";
    default: return "--copy and --preview only";
    }
}

std::string countsText(const RunCounts &c, bool preview)
{
    return std::to_string(c.added) + (preview ? " to add" : " added");
}

// For a copy that added 12 this reads "12 added, 340 already on the site, 3 left out"; a preview
// says "12 to add" instead.
std::string fullCounts(const RunCounts &c, bool preview)
{
    return countsText(c, preview) + ", " + std::to_string(c.present) + " already on the site, "
           + std::to_string(c.skipped) + " left out";
}

}  // namespace

// Without a configured server there is no mail. With one, a run that ended with 0 is mailed only
// under When::Always, and any other code is mailed either way.
bool mailWanted(const NotifySettings &server, int exitCode)
{
    return server.configured && (server.when == NotifySettings::When::Always || exitCode != 0);
}

std::string mailSubject(const RunEnd &end, const std::string &site)
{
    const std::string counts = countsText(end.counts, end.preview);
    switch (end.exitCode) {
    case 0: return render(msg::kSubjectComplete, {site, counts});
    case 1: return render(msg::kSubjectCouldNotStart, {site});
    case 2:
        // Students passed over are looked at first, as in meaning, so that subject and body tell
        // the same ending. Next comes a stop at a known student, then a stop without one.
        if (!end.passedOver.empty())
            return render(msg::kSubjectPassedOver, {students(end.passedOver.size()), site, counts});
        if (end.stopId != 0)
            return render(msg::kSubjectStoppedAt, {std::to_string(end.stopId), site, counts});
        return render(msg::kSubjectStopped, {site, counts});
    case 3: return render(msg::kSubjectLeftOut, {students(end.leftOut.size()), site, counts});
    case 4: return render(msg::kSubjectNotRun, {site});
    case 5:
        // An empty school gets a subject of its own, since the number of roles held back would not
        // tell the reader what happened.
        if (end.held == LeaverOutcome::Hold::EmptySchool)
            return render(msg::kSubjectEmptySchool, {site});
        return render(msg::kSubjectHeldBack, {heldText(end)});
    default: return render(msg::kSubjectStopped, {site, counts});
    }
}

// Looks for the page relative to the program, so a moved installation still finds it:
// /usr/bin/korvaden leads to /usr/share/doc/korvaden/docs/messages.md. The result is empty if the
// program's path is unknown or the file is not there.
std::string messagesPage()
{
    const std::filesystem::path program = pathFromUtf8(programFile());
#if defined(_WIN32)
    const std::filesystem::path page = program.parent_path() / "docs" / "messages.html";
#else
    const std::filesystem::path page =
        program.parent_path().parent_path() / "share" / "doc" / "korvaden" / "docs" / "messages.md";
#endif
    // With the error code a path that cannot be looked at counts as no page, instead of throwing.
    std::error_code ec;
    return !program.empty() && std::filesystem::is_regular_file(page, ec) ? pathToUtf8(page.lexically_normal())
                                                                           : std::string();
}

// Goes from the result to the details: the ending in one sentence, the summary, the message, where
// to read on, and last the files and databases concerned.
std::string mailBody(const RunEnd &end, const Settings &settings)
{
    std::string out = "korvaden " + end.what + " on " + hostName() + " ended with exit code "
                      + std::to_string(end.exitCode) + ": " + meaning(end) + ".\n\n";
    for (const std::string &line : end.summaryLines)
        out += line + "\n";
    // The blank line is only needed to part the message from summary lines; without them the
    // opening sentence has already left one.
    if (!end.message.empty())
        out += (end.summaryLines.empty() ? "" : "\n") + end.message + "\n";
    if (!end.connection.empty())
        out += "\nThe error concerns " + end.connection + ".\n";
    const std::string page = messagesPage();
    out += "\nWhat it means and what to do: the section \"" + section(end) + "\" of "
           + (page.empty() ? std::string("docs/messages.md in the documentation") : page) + ".\n\n";
    out += "Settings file: " + end.settingsFile + "\n";
    out += "Run log: " + end.logFile + "\n";
    // The loop compares addresses to tell the two connections apart, so it must hold pointers to
    // the settings' own members, not copies.
    for (const ConnectionSettings *c : {&settings.dbplova, &settings.dbkorvaden})
        out += std::string(c == &settings.dbplova ? "School" : "Site") + " database: " + c->database + " on "
               + c->hostName + ":" + std::to_string(c->port) + " ([" + c->name + "])\n";
    return out;
}

// A shorter text than the mail's, with its parts joined by "; ". Students appear here by their
// IDs, as in "(stopped at an error at student 512)".
std::string systemLogText(const RunEnd &end)
{
    std::string out = end.what + " ended with exit code " + std::to_string(end.exitCode) + " (" + meaning(end);
    if (end.exitCode == 2 && end.stopId != 0)
        out += " at student " + std::to_string(end.stopId);
    out += "): " + fullCounts(end.counts, end.preview);
    if (!end.leftOut.empty())
        out += "; left out: " + ids(end.leftOut);
    if (!end.passedOver.empty())
        out += "; passed over: " + ids(end.passedOver);
    if (end.exitCode == 5)
        out += "; " + heldText(end) + " held back";
    // The messages of a run that could not start or did not run name a
    // file, a server or the lock, never a student; a stop's may.
    if ((end.exitCode == 1 || end.exitCode == 4) && !end.message.empty())
        out += "; " + (text::endsWith(end.message, ".") ? end.message.substr(0, end.message.size() - 1) : end.message);
    if (!end.connection.empty())
        out += "; it concerns " + end.connection;
    out += "; settings " + end.settingsFile + "; run log " + end.logFile;
    return out;
}

// Uses the sender and recipients of the real mails, so a test that arrives shows that these
// addresses work. It only builds the mail; the caller sends it.
Mail testMail(const Settings &settings)
{
    return Mail{settings.notify.mailFrom, settings.notify.mailTo, render(msg::kMailTestSubject),
                render(msg::kMailTestBody, {hostName(), settings.file}) + "\n"};
}

RunEnd runEndOf(const RunRequest &request, const RunOutcome &outcome, const std::string &settingsFile,
                const std::string &logFile)
{
    // Gathers what the texts need, so that they can be built without the outcome itself.
    RunEnd end;
    end.exitCode = exitCodeOf(outcome);
    end.preview = outcome.preview();
    end.what = outcome.preview() ? "--preview" : "--copy";
    // A name given by the request wins over the one derived from the outcome.
    if (!request.what.empty())
        end.what = request.what;
    end.counts = outcome.counts;
    // Where a copy stopped is known when the student's own data stopped it
    // (the walk's "Student N (LOGIN): ..."), and for a preview's forecast.
    if (outcome.forecast.stop)
        end.stopId = outcome.forecast.stop->user.id;
    else if (text::startsWith(outcome.message, "Student ")) {
        // The number stands between "Student " and " (": in "Student 512 (LOGIN): ..." the digits
        // start at 8 and the blank is at 11, which gives "512".
        const std::size_t digits = std::string("Student ").size();
        const std::size_t blank = outcome.message.find(" (", digits);
        // Without " (" the substring runs to the end of the message, and the test for npos below
        // turns it down. At most nine digits are let through, so 999999999 is the largest number
        // and std::stoi cannot overflow.
        const std::string number = outcome.message.substr(digits, blank - digits);
        if (blank != std::string::npos && !number.empty() && number.size() < 10
            && number.find_first_not_of("0123456789") == std::string::npos)
            end.stopId = std::stoi(number);
    }
    for (const std::string &id : outcome.walk.leftOut)
        if (!id.empty() && id.size() < 11 && id.find_first_not_of("-0123456789") == std::string::npos)
            end.leftOut.push_back(std::stoi(id));
    // Students passed over by the walk and those foretold by a preview go into one list, as the
    // texts treat them alike.
    for (const PassedOver &p : outcome.walk.passedOver)
        end.passedOver.push_back(p.id);
    for (const Foretold &f : outcome.forecast.passedOver)
        end.passedOver.push_back(f.user.id);
    if (outcome.leavers) {
        // The kind of hold is taken over in any case, but the leavers are counted as held roles
        // only if the pass was acting and something held it back.
        end.held = outcome.leavers->held;
        if (outcome.leavers->acting && outcome.leavers->held != LeaverOutcome::Hold::None)
            end.heldRoles = outcome.leavers->count(LeaverEntry::Kind::Leaver);
        for (const std::string &line : RunReport::leaverConsoleLines(*outcome.leavers))
            end.summaryLines.push_back(line);
    }
    // The console's lines of the updates: users and columns, no address.
    if (outcome.updates) {
        if (outcome.updates->acting && outcome.updates->held != UpdateOutcome::Hold::None)
            end.heldUpdates = outcome.updates->users(UpdateEntry::Kind::Update);
        for (const std::string &line : RunReport::updateConsoleLines(*outcome.updates))
            end.summaryLines.push_back(line);
    }
    // The run's own summary comes last, after the lines on leavers and updates.
    end.summaryLines.push_back(summaryOf(outcome));
    end.message = outcome.message;
    end.connection = outcome.connection;
    // Added on a line of its own, so that neither message hides the other when both are there.
    if (!outcome.accountsFailure.empty())
        end.message += (end.message.empty() ? "" : "\n") + outcome.accountsFailure;
    end.settingsFile = settingsFile;
    end.logFile = logFile;
    return end;
}

// settings may be null, for a run that ended before it had them; then settingsFile names the file
// and no mail is sent.
void tellOutcome(const Settings *settings, const std::string &settingsFile, const RunRequest &request,
                 const RunOutcome &outcome, RunLog &log, const std::function<void(const std::string &)> &warn)
{
    // Only a copy mails: a preview is run by someone watching it.
    const RunEnd end = runEndOf(request, outcome, settings ? settings->file : settingsFile, log.file());
    // A null pointer is how tellEnd learns not to mail, so a preview still gets its entry in the
    // system log.
    tellEnd(outcome.preview() ? nullptr : settings, end, log, warn);
}

void tellEnd(const Settings *settings, const RunEnd &end, RunLog &log,
             const std::function<void(const std::string &)> &warn, const SystemLog &systemLog)
{
    // A machine without a system log at all (a container without a log
    // daemon) is passed over in silence, as the C library's syslog() does.
    const SystemLog::Result recorded = systemLog.write(end.exitCode, systemLogText(end));
    if (!recorded.written && !recorded.absent) {
        const std::string message = render(msg::kSystemLogNotWritten, {systemLog.place(), recorded.failure});
        log.line(message);
        warn(message);
    }
    if (!settings || !mailWanted(settings->notify, end.exitCode))
        return;
    const NotifySettings &server = settings->notify;
    // The members are set by position: from, to, subject, body. The site is named by its database.
    Mail mail{server.mailFrom, server.mailTo, mailSubject(end, settings->dbkorvaden.database),
              mailBody(end, *settings)};
    std::string to;
    for (const std::string &address : server.mailTo)
        to += (to.empty() ? "" : ", ") + address;
    const MailResult result = sendMail(server, mail);
    // A mail that went out is noted in the run log only; one that did not is passed to warn as
    // well.
    if (result.sent) {
        log.line(render(msg::kMailSent, {to}));
        return;
    }
    const std::string message = render(msg::kMailNotSent, {to, mailServerName(server), shownText(result.error)});
    log.line(message);
    warn(message);
}

}  // namespace korvaden
