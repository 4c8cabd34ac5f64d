#include "app/batch.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/checkmode.h"
#include "app/editsettings.h"
#include "app/stopsignal.h"
#include "db/connection.h"
#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "sync/copy/walk.h"
#include "sync/leavers/leavers.h"
#include "sync/query/statements.h"
#include "sync/run/accounts.h"
#include "sync/run/emails.h"
#include "sync/run/report.h"
#include "sync/run/run.h"
#include "sync/run/runlog.h"
#include "sync/site/limits.h"
#include "sync/site/sitelock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifndef KORVADEN_VERSION
#error "KORVADEN_VERSION must be defined by the build"
#endif

namespace korvaden {

std::string programVersion()
{
    return "korvaden " KORVADEN_VERSION;
}

void loggedPress(const std::string &logFile, const std::string &settingsFile, Query &qalumnos,
                 Query &qesta, Query &qinsertar, const SiteCheck &site)
{
    RunLog log(logFile);
    logRunStart(log, programVersion() + " window", settingsFile);
    CopyOptions options;
    site.applyTo(options);
    loggedCopy(log, qalumnos, qesta, qinsertar, options);
}

// ---------------------------------------------------------------------------
// The process's console

namespace {


// A line on standard error, rewritten in place, for a copy that takes long
// enough for someone to wonder: only on a terminal, only after the first
// second, at most five times a second.
class Progress : public CopyObserver {
public:
    Progress(Console &console, bool preview)
        : m_console(console), m_on(console.errIsTerminal()), m_preview(preview) {}

    void added(const SiteUser &) override
    {
        ++m_added;
        tick();
    }
    void present(int) override { tick(); }
    void skipped(const std::string &) override { tick(); }

    // Clears the line, if one was shown.
    void finish()
    {
        if (m_width) {
            // Blanks between two carriage returns, made in place: GCC 12
            // wrongly warns of overlapping copies for "\r" + blanks + "\r"
            // in an optimised build.
            std::string blank(m_width + 2, ' ');
            blank.front() = blank.back() = '\r';
            m_console.err(blank);
        }
        m_width = 0;
    }

private:
    void tick()
    {
        ++m_seen;
        if (!m_on)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_start < std::chrono::seconds(1) || now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        const std::string line = std::to_string(m_seen) + " students looked at, "
                                 + std::to_string(m_added) + (m_preview ? " to add" : " added");
        m_width = std::max(m_width, line.size());
        m_console.err("\r" + line);
    }

    Console &m_console;
    bool m_on;
    bool m_preview;
    std::size_t m_seen = 0;
    std::size_t m_added = 0;
    std::size_t m_width = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

// The second line of the "Application Error" box: the message, with "."
// unless it ends with one.
std::string startupMessage(const std::exception &error)
{
    const std::string message = errorMessage(error);
    return message + (!message.empty() && message.back() != '.' ? "." : "");
}

// Tells standard error, once per run, that the log cannot be written.
class LogWatch {
public:
    LogWatch(const RunLog &log, Console &console) : m_log(log), m_console(console) {}
    void check()
    {
        if (m_told || m_log.failure().empty())
            return;
        m_told = true;
        m_console.err(render(msg::kLogNotWritable, {m_log.file(), m_log.failure()}) + "\n");
    }

private:
    const RunLog &m_log;
    Console &m_console;
    bool m_told = false;
};

// The objects of a run, as the window owns them: both connections and the
// three queries, made in that order and destroyed in the reverse order.
struct Session {
    explicit Session(const Settings &settings)
        : dbplova(settings.dbplova)
        , dbkorvaden(settings.dbkorvaden)
        , qalumnos(makeQalumnos(dbplova))
        , qesta(makeQesta(dbkorvaden))
        , qinsertar(makeQinsertar(dbkorvaden))
    {
    }
    Connection dbplova;
    Connection dbkorvaden;
    std::unique_ptr<Query> qalumnos;
    std::unique_ptr<Query> qesta;
    std::unique_ptr<Query> qinsertar;
};

// A preview's account of the users a copy would add: each is listed until
// the first one that the site would refuse, which is where a copy stops;
// for a copy told to keep going, every one the site would refuse is listed
// as passed over, and the list goes on.
class PreviewList : public CopyObserver {
public:
    PreviewList(Console &console, const PreviewJudge &judge, Progress &next, bool keepGoing,
                AccountsFile *accounts)
        : m_console(console), m_judge(judge), m_next(next), m_keepGoing(keepGoing), m_accounts(accounts) {}

    void present(int id) override { m_next.present(id); }
    void skipped(const std::string &id) override { m_next.skipped(id); }
    void added(const SiteUser &user) override
    {
        m_next.added(user);
        if (m_stop) {
            ++m_behind;
            return;
        }
        std::optional<Obstacle> obstacle = m_judge.judge(user);
        if (obstacle && m_keepGoing) {
            m_next.finish();
            m_passLines.push_back(RunReport::wouldPassOverLine(user, obstacle->reason));
            m_passIds.push_back(user.id);
            m_console.out(m_passLines.back() + "\n");
            return;
        }
        if (obstacle) {
            m_stop = obstacle;
            m_stopId = user.id;
            m_next.finish();
            m_stopLine = RunReport::wouldStopLine(user, obstacle->reason);
            m_console.out(m_stopLine + "\n");
            return;
        }
        ++m_added;
        m_users.push_back(user);
        if (m_accounts)
            m_accounts->add(user);
        m_next.finish();
        m_console.out(RunReport::wouldAddLine(user) + "\n");
    }

    std::size_t added() const { return m_added; }
    // The users a copy would add, in order.
    const std::vector<SiteUser> &users() const { return m_users; }
    std::size_t behind() const { return m_behind; }
    bool stops() const { return m_stop.has_value(); }
    const std::string &stopLine() const { return m_stopLine; }
    int stopId() const { return m_stopId; }
    const std::vector<std::string> &passLines() const { return m_passLines; }
    const std::vector<int> &passIds() const { return m_passIds; }

private:
    Console &m_console;
    const PreviewJudge &m_judge;
    Progress &m_next;   // the progress line, cleared before each line of the list
    bool m_keepGoing;
    AccountsFile *m_accounts;   // the accounts file's list, or none
    std::vector<SiteUser> m_users;
    std::vector<std::string> m_passLines;
    std::vector<int> m_passIds;
    std::optional<Obstacle> m_stop;
    int m_stopId = 0;
    std::string m_stopLine;
    std::size_t m_added = 0;
    std::size_t m_behind = 0;
};

// A copy's added users, handed to the accounts file, then to `next`.
class AccountsList : public CopyObserver {
public:
    AccountsList(AccountsFile &accounts, CopyObserver &next) : m_accounts(accounts), m_next(next) {}
    void added(const SiteUser &user) override
    {
        m_accounts.add(user);
        m_next.added(user);
    }
    void present(int id) override { m_next.present(id); }
    void skipped(const std::string &id) override { m_next.skipped(id); }
    void passedOver(const SiteUser &user, const std::string &message) override
    {
        m_next.passedOver(user, message);
    }

private:
    AccountsFile &m_accounts;
    CopyObserver &m_next;
};

// A copy or a preview: the common road from the settings to the exit code.
// `stop` is set when the run is asked to stop (StopSignals).
int runWalk(const CommandLine &commandLine, Console &console, bool preview,
            const std::atomic<bool> &stop)
{
    RunLog log(logFileOf(commandLine));
    LogWatch logWatch(log, console);
    const std::string settingsFile = settingsFileOf(commandLine);
    logRunStart(log, programVersion() + (preview ? " --preview" : " --copy"), settingsFile);
    logWatch.check();

    std::unique_ptr<Session> session;
    std::unique_ptr<AccountsFile> accounts;
    SiteCheck site;
    // The leavers' pass runs only with a role: only a copy with a role marks
    // the users it makes.
    std::optional<LeaverRun> leavers;
    try {
        const Settings settings = settingsOf(commandLine);
        const bool removing = settings.leavers.action == LeaverSettings::Action::RemoveRole;
        if (settings.copy.role.empty() && (removing || commandLine.adopt))
            throw SettingsError(render(msg::kLeaversNeedRole,
                                       {removing ? "[leavers] Action = remove-role" : "--adopt", settings.file}));
        if (commandLine.allowRemovals && !removing)
            throw SettingsError(render(msg::kAllowRemovalsWithoutRemoveRole, {settings.file}));
        session = std::make_unique<Session>(settings);
        // The school's connection first: when it fails, the site's is not
        // tried, as at the window's start.
        session->dbplova.open();
        session->dbkorvaden.open();
        site = checkSite(session->dbkorvaden, settings.copy.role);
        if (site.role) {
            leavers.emplace();
            LeaverOptions &o = leavers->options;
            o.action = settings.leavers.action;
            o.limit = settings.leavers.limit;
            o.allowRemovals = commandLine.allowRemovals;
            o.adopt = commandLine.adopt;
            o.preview = preview;
            o.siteRoles = site.roles;
            if (removing)
                checkLeaverRights(session->dbkorvaden, siteTablesOf(session->dbkorvaden));
        }
        // Last before the copy: a file that cannot be made stops the run
        // before anything is written.
        if (const std::string file = accountsFileOf(commandLine); !file.empty()) {
            accounts = std::make_unique<AccountsFile>(file);
            accounts->open();
        }
    } catch (const std::exception &error) {
        session.reset();
        accounts.reset();
        const std::string message = startupMessage(error);
        log.line(RunReport::couldNotStartLine(message));
        logWatch.check();
        console.err(message + "\n");
        return kCouldNotStart;
    }

    Progress progress(console, preview);
    RunCounts counts;
    std::string message;
    int code = kComplete;
    std::optional<PreviewJudge> judge;
    std::unique_ptr<PreviewList> list;
    std::optional<AccountsList> accountsList;
    std::vector<std::string> emailLines;   // a preview's
    CopyObserver *observer = &progress;
    if (accounts && !preview)
        observer = &accountsList.emplace(*accounts, progress);
    // The walk reached the last student (perhaps with students left out or
    // passed over); not so when a server's error or an interrupt ended it.
    bool walkedThrough = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (preview) {
            judge.emplace(SiteLimits::read(session->dbkorvaden),
                          session->dbkorvaden.settings().clientCodepage);
            list = std::make_unique<PreviewList>(console, *judge, progress, commandLine.keepGoing,
                                                 accounts.get());
            observer = list.get();
            console.out(RunReport::securityLine(session->dbplova, session->dbkorvaden) + "\n");
            if (site.role)
                console.out(RunReport::roleLine(site.role->key, site.role->level) + "\n");
        }
        CopyOptions options{systemClock, observer, preview};
        options.keepGoing = commandLine.keepGoing;
        site.applyTo(options);
        options.stop = &stop;
        if (leavers)
            leavers->options.role = options.role;
        loggedCopy(log, *session->qalumnos, *session->qesta, *session->qinsertar, options, &counts,
                   leavers ? &*leavers : nullptr);
        walkedThrough = true;
    } catch (const SkippedStudentsError &error) {
        walkedThrough = true;
        code = kLeftOut;
        message = eventErrorText(error.message());
    } catch (const PassedOverError &error) {
        // Complete, but students wait for someone to correct their data.
        walkedThrough = true;
        code = kStopped;
        message = eventErrorText(error.message());
    } catch (const SiteBusyError &error) {
        code = kNotRun;
        message = eventErrorText(error.message());
    } catch (const std::exception &error) {
        code = kStopped;
        message = eventErrorText(errorMessage(error));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A preview that walked through: what the e-mails of the users a copy
    // would add mean for signing in, the site's users compared as its
    // server compares them.
    if (preview && walkedThrough) {
        try {
            RunReport notes(true);
            emailLines = notes.emailLines(
                list->users(), emailNotesOnSite(session->dbkorvaden, siteTablesOf(session->dbkorvaden), list->users()));
            counts.withoutEmail = notes.counts.withoutEmail;
            counts.sharedEmail = notes.counts.sharedEmail;
        } catch (const std::exception &error) {
            walkedThrough = false;
            code = kStopped;
            message = eventErrorText(errorMessage(error));
        }
    }
    progress.finish();
    session.reset();
    // What the leavers' pass found, told before the summary; its removals
    // held back end a run that is otherwise complete with 5.
    const bool held = leavers && leavers->ran && leavers->outcome.acting
                      && leavers->outcome.held != LeaverOutcome::Hold::None;
    const auto withLeavers = [&](int walkCode) {
        return held && (walkCode == kComplete || walkCode == kLeftOut) ? int(kHeldBack) : walkCode;
    };
    // A pass that found nothing is told in the log alone.
    if (leavers && leavers->ran
        && (!leavers->outcome.entries.empty() || leavers->outcome.couldNotLook || held)) {
        std::string told;
        for (const std::string &line : RunReport::leaverConsoleLines(leavers->outcome))
            told += line + "\n";
        console.out(told);
    }

    // The accounts file, whole, whatever the copy's end: the users it added.
    std::string accountsMessage;
    if (accounts) {
        try {
            accounts->finish();
        } catch (const AccountsError &error) {
            accountsMessage = error.message();
            log.line(accountsMessage);
        }
    }
    const auto tellAccounts = [&] {
        if (accountsMessage.empty())
            return;
        console.err(accountsMessage + "\n");
        code = kStopped;
    };

    RunReport report(preview);
    report.counts = counts;
    if (!preview || !walkedThrough) {
        // A copy, or a preview that a server refused or an interrupt ended
        // (also after it foretold a stop: what it counted is only what it
        // walked): what happened.
        code = withLeavers(code);
        if (held && code == kHeldBack && message.empty())
            message = leavers->outcome.heldMessage;
        console.out(report.summary(seconds) + "\n");
        if (!message.empty())
            console.err(message + "\n");
        tellAccounts();
        logWatch.check();
        return code;
    }
    // A preview that went through: what a copy would do.
    PreviewVerdict verdict;
    verdict.wouldAdd = list->added();
    verdict.stops = list->stops();
    verdict.stopId = list->stopId();
    verdict.behind = list->behind();
    verdict.passedOver = list->passIds();
    verdict.code = withLeavers(code);
    verdict.message = message;
    for (const std::string &line : list->passLines())
        log.line(line);
    if (verdict.stops || !verdict.passedOver.empty())
        code = kStopped;
    else
        code = verdict.code;
    if (verdict.stops)
        log.line(list->stopLine());
    for (const std::string &line : emailLines) {
        console.out(line + "\n");
        log.line(line);
    }
    const std::string summary = report.previewSummary(seconds, verdict);
    console.out(summary + "\n");
    log.line(summary);
    log.close();
    tellAccounts();
    logWatch.check();
    return code;
}

}  // namespace


int runCopy(const CommandLine &commandLine, Console &console)
{
    StopSignals signals;
    const int code = runWalk(commandLine, console, false, signals.flag());
    // Settled, logged and closed by now.
    signals.endAsTheSignalWould();
    return code;
}

int runPreview(const CommandLine &commandLine, Console &console)
{
    StopSignals signals;
    const int code = runWalk(commandLine, console, true, signals.flag());
    signals.endAsTheSignalWould();
    return code;
}

std::optional<int> runConsoleMode(const std::vector<std::string> &arguments, Console &console)
{
    if (!namesConsoleMode(arguments))
        return std::nullopt;
    CommandLine commandLine;
    try {
        commandLine = parseCommandLine(arguments);
    } catch (const CommandLineError &error) {
        console.err(error.message() + "\n");
        return kCouldNotStart;
    }
    switch (commandLine.action) {
    case CommandLine::Action::Copy:
        return runCopy(commandLine, console);
    case CommandLine::Action::Preview:
        return runPreview(commandLine, console);
    case CommandLine::Action::EditSettings:
        return runEditSettings(commandLine, console);
    case CommandLine::Action::Check:
        return runCheck(commandLine, console);
    default:
        return std::nullopt;   // --help or --version came first
    }
}

}  // namespace korvaden
