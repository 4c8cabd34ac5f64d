#include "sync/run/run.h"

#include "db/connection.h"
#include "sync/interrupted.h"
#include "sync/query/statements.h"
#include "sync/run/accounts.h"
#include "sync/run/forecast.h"
#include "sync/copy/studentrows.h"
#include "sync/run/record.h"
#include "sync/site/limits.h"
#include "sync/site/sitecheck.h"
#include "sync/site/sitelock.h"
#include "sync/syncmessages.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#ifndef KORVADEN_VERSION
#error "KORVADEN_VERSION must be defined by the build"
#endif

namespace korvaden {

std::string programVersion()
{
    return "korvaden " KORVADEN_VERSION;
}

namespace {

// Counts what the copy tells and writes one log line per added user (its id
// and login, nothing else of it; and a line for each of its names the
// students query read cut), per user passed over (its id, login and the
// server's message) and per user in doubt. A preview's users are counted,
// not logged: nothing was added. Of each user added it keeps only what the
// e-mail notes need (AddedEmails): its row in `qalumnos`, where the walk
// stands on it when it is told.
class RunRecorder : public CopyObserver {
public:
    RunRecorder(RunLog &log, bool preview, Query &qalumnos) : m_log(log), m_preview(preview), m_rows(qalumnos) {}

    void added(const SiteUser &user) override
    {
        ++m_counts.added;
        if (!m_preview) {
            m_log.line(RunReport::addedLine(user), true);
            for (const std::string &line : RunReport::cutNameLines(user))
                m_log.line(line, true);
            m_added.add(m_rows.row());
        }
    }
    void inDoubt(const SiteUser &user) override { m_log.line(RunReport::inDoubtLine(user)); }
    // The added users' lines of a COMMIT, written together.
    void toldRun() override { m_log.flush(); }
    // A preview's user a copy would not make: counted as one to add, as
    // those the preview's judge refuses are.
    void refused(const SiteUser &, const std::string &) override { ++m_counts.added; }
    void present(int) override { ++m_counts.present; }
    void skipped(const std::string &) override { ++m_counts.skipped; }
    void passedOver(const SiteUser &user, const std::string &message) override
    {
        m_log.line(RunReport::passedOverLine(user, message));
    }

    const RunCounts &counts() const { return m_counts; }
    // The e-mail notes of the users added (none for a preview), worked out
    // once; `named` gets the users they name.
    const EmailNotes &emailNotes(std::vector<SiteUser> &named) const
    {
        if (!m_notes) {
            m_notes = m_added.notes([this](std::uint64_t row) { return m_rows.students.emailOfRow(row); },
                                    [this](std::uint64_t row) { return m_rows.userOfRow(row); }, m_named);
        }
        named = m_named;
        return *m_notes;
    }

private:
    // The students' rows, as the walk reads them.
    struct Rows {
        explicit Rows(Query &q) : query(q), students(q) {}
        std::uint64_t row() const { return query.rowNumber(); }
        SiteUser userOfRow(std::uint64_t row) const { return students.userOfRow(row); }
        Query &query;
        StudentRows students;
    };

    RunLog &m_log;
    bool m_preview;
    Rows m_rows;
    RunCounts m_counts;
    AddedEmails m_added;
    mutable std::optional<EmailNotes> m_notes;
    mutable std::vector<SiteUser> m_named;
};

// A copy's added users, and those in doubt, for the accounts file.
class AccountsList : public CopyObserver {
public:
    explicit AccountsList(AccountsFile &accounts) : m_accounts(accounts) {}
    void added(const SiteUser &user) override { m_accounts.add(user); }
    void inDoubt(const SiteUser &user) override { m_accounts.addInDoubt(user); }

private:
    AccountsFile &m_accounts;
};

// The walk of loggedCopy, with the observers its caller listed in
// `options.observer` (`recorder` and, with `leavers`, `active` among them).
// A preview whose `forecast` foretold a stop runs no leavers' pass: the copy
// it foretells would do no leaver work.
// The students query as the run's start left it: run just now (open, or
// failed with `error`), or not run (`done` false).
struct StudentsRun {
    bool done = false;
    std::exception_ptr error;
};

// `students`: the students query was run by the caller just now.
LoggedCopy walkLogged(RunLog &log, Query &qalumnos, Query &qesta, Query &qinsertar, CopyOptions options,
                      const LeaverOptions *leavers, const UpdateOptions *updates, const RunRecorder &recorder,
                      const ActiveStudents &active, const Forecast *forecast = nullptr,
                      const StudentsRun &students = {})
{
    const auto started = std::chrono::steady_clock::now();
    log.line(RunReport::connectionsLine(qalumnos.connection(), qesta.connection(), writeModeText(options)));
    LoggedCopy out;
    const auto ending = [&](const std::string &how, const std::string &message) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RunReport report(options.preview);
        report.counts = recorder.counts();
        // A copy names, among the users it added, those without an e-mail
        // and those sharing one; a preview's caller asks the site.
        if (!options.preview) {
            std::vector<SiteUser> named;
            const EmailNotes &notes = recorder.emailNotes(named);
            for (const std::string &line : report.emailLines(named, notes))
                log.line(line);
        }
        out.counts = report.counts;
        // A preview that went through has its verdict logged by the caller:
        // what it walked past is not yet what a copy would do.
        if (!options.preview || how != "end")
            log.line(report.endLine(how, seconds, message));
        log.close();
    };
    try {
        // A press after a complete walk sends nothing (the copy has nothing
        // left to do): no check, no lock.
        if (students.done || !(qalumnos.isOpen() && qalumnos.eof())) {
            // The students first, read whole into memory, before the site
            // is looked at and its lock taken: the school's reconnect and
            // its students query may take long on a large school, and a
            // session holding the lock must not sit idle meanwhile (a site
            // whose wait_timeout is shorter would drop it, and the lock with
            // it). An open students query goes on from its current row
            // without its connection.
            if (students.error)
                std::rethrow_exception(students.error);
            if (!qalumnos.isOpen()) {
                qalumnos.connection().reopenIfClosed();
                qalumnos.open();
            }
            // A session the server closed while the program waited (for the
            // operator, for its start-up, for the students), or one found
            // lost before, even where its reopen failed, is opened again
            // before anything else is sent on it, the lock included:
            // reopening would drop the lock.
            if (qesta.connection().closedWhileIdle()) {
                qesta.close();
                qesta.connection().reopen();
            }
            // The lock is asked in the same flight as the walk's first
            // look-ups, and held before anything is written.
            std::optional<SiteLock> lock;
            if (!options.preview) {
                lock.emplace(qesta.connection(), log, options.stop, SiteLock::Later{});
                options.lock = &*lock;
            }
            // A walk that went through every student, some of them left
            // out or passed over, is followed by the leavers' pass, then
            // the updates' on the marked users it read, under the same lock.
            out.walk = copyStudents(qalumnos, qesta, qinsertar, options);
            if (leavers && !(forecast && forecast->wouldStop())) {
                // A walk that looked nothing up (every student left out)
                // asked for no lock; the pass needs it.
                if (lock)
                    lock->take();
                std::vector<MarkedUser> marked;
                out.leavers = runLeavers(qesta.connection(), active, *leavers, log, updates ? &marked : nullptr);
                if (updates && !out.leavers->interrupted && !out.leavers->couldNotLook)
                    out.updates = runUpdates(qesta.connection(), marked, active, *updates, log);
            }
        }
    } catch (const std::exception &error) {
        const auto *own = dynamic_cast<const Error *>(&error);
        ending("stopped",
               RunReport::withConnection(own ? own->message() : std::string(error.what()), connectionOf(error)));
        throw;
    }
    if ((out.leavers && out.leavers->interrupted) || (out.updates && out.updates->interrupted)) {
        // Asked to stop during the pass: ended as a walk that was.
        ending("stopped", InterruptedError().message());
        return out;
    }
    ending("end", out.walk.message());
    return out;
}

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

// The run's rules of what goes with what, before anything is opened: the
// leavers' removals and --adopt need a role (only a copy with a role marks
// the users it makes), --allow-removals the removals.
void checkRules(const Settings &settings, const RunRequest &request)
{
    const bool removing = settings.leavers.action == LeaverSettings::Action::RemoveRole;
    if (settings.copy.role.empty() && (removing || request.adopt))
        throw SettingsError(render(msg::kLeaversNeedRole,
                                   {removing ? "[leavers] Action = remove-role" : "--adopt", settings.file}));
    if ((request.allowRemovals || request.allowOnly) && !removing)
        throw SettingsError(render(msg::kAllowRemovalsWithoutRemoveRole, {settings.file}));
    // The updates change only the users the copy made and marked.
    const bool applying = settings.updates && settings.updates->action == UpdateSettings::Action::Apply;
    if (settings.copy.role.empty() && applying)
        throw SettingsError(render(msg::kLeaversNeedRole, {"[updates] Action = apply", settings.file}));
    if (request.allowUpdates && !applying)
        throw SettingsError(render(msg::kAllowUpdatesWithoutApply, {settings.file}));
}

// The message of an error that stopped the run before it began, as the
// "Application Error" box's second line: with "." unless it ends with one.
std::string startupMessage(const std::exception &error)
{
    const std::string message = errorMessage(error);
    return message + (!message.empty() && message.back() != '.' ? "." : "");
}

// Why the removals, the updates or both were held back: a line each.
std::string heldMessageOf(const RunOutcome &out)
{
    std::string message;
    for (const std::string *held : {out.leavers ? &out.leavers->heldMessage : nullptr,
                                    out.updates ? &out.updates->heldMessage : nullptr})
        if (held && !held->empty())
            message += (message.empty() ? "" : "\n") + *held;
    return message;
}

}  // namespace

std::string leaversNotRunLine(const RunOutcome &outcome)
{
    return render(msg::kLeaversWouldNotRun,
                  {std::to_string(outcome.forecast.stop ? outcome.forecast.stop->user.id : 0)});
}

bool RunOutcome::heldBack() const
{
    return (leavers && leavers->acting && leavers->held != LeaverOutcome::Hold::None)
           || (updates && updates->acting && updates->held != UpdateOutcome::Hold::None);
}

std::string summaryOf(const RunOutcome &outcome)
{
    RunReport report(outcome.preview());
    report.counts = outcome.counts;
    if (!outcome.preview() || outcome.end != RunOutcome::End::WalkedThrough)
        return report.summary(outcome.seconds);
    // What a copy would do.
    PreviewVerdict verdict;
    verdict.wouldAdd = outcome.users.size();
    verdict.stops = outcome.forecast.stop.has_value();
    verdict.stopId = verdict.stops ? outcome.forecast.stop->user.id : 0;
    verdict.behind = outcome.forecast.behind;
    for (const Foretold &f : outcome.forecast.passedOver)
        verdict.passedOver.push_back(f.user.id);
    verdict.code = !outcome.walk.passedOver.empty() ? 2
                   : outcome.heldBack()              ? 5
                   : !outcome.walk.leftOut.empty()   ? 3
                                                     : 0;
    verdict.message = eventErrorText(outcome.walk.message());
    return report.previewSummary(outcome.seconds, verdict);
}

LoggedCopy loggedCopy(RunLog &log, Query &qalumnos, Query &qesta, Query &qinsertar, CopyOptions options,
                      const LeaverOptions *leavers, const UpdateOptions *updates)
{
    RunRecorder recorder(log, options.preview, qalumnos);
    ActiveStudents active;
    CopyObservers observers;
    observers.add(&recorder);
    if (leavers)
        observers.add(&active);
    observers.add(options.observer);
    options.observer = &observers;
    return walkLogged(log, qalumnos, qesta, qinsertar, options, leavers, updates, recorder, active);
}

RunOutcome run(const Settings &settings, const RunRequest &request, RunLog &log, RunObserver &observer)
{
    return run(settings.file, [&] { return settings; }, request, log, observer);
}

RunOutcome run(const std::string &settingsFile, const std::function<Settings()> &loadSettings,
               const RunRequest &request, RunLog &log, RunObserver &observer)
{
    RunOutcome out;
    out.mode = request.mode;
    out.startedAt = request.clock();
    const bool preview = out.preview();
    log.line(RunReport::startLine(
        request.what.empty() ? programVersion() + (preview ? " --preview" : " --copy") : request.what,
        settingsFile));
    observer.started();

    // Everything that can stop the run before anything is copied.
    std::unique_ptr<Session> session;
    std::unique_ptr<AccountsFile> accounts;
    SiteCheck site;
    // The leavers' pass runs only with a role: only a copy with a role marks
    // the users it makes.
    std::optional<LeaverOptions> leavers;
    StudentsRun students;
    // The updates' pass, with a role and an [updates] section.
    std::optional<UpdateOptions> updates;
    try {
        const Settings settings = loadSettings();
        checkRules(settings, request);
        // Before anything is read: a file that cannot be made stops the
        // run before a student is read or anything written.
        if (!request.accountsFile.empty()) {
            accounts = std::make_unique<AccountsFile>(accountsFileName(request.accountsFile, out.startedAt));
            accounts->open(settings.file, log.file());
        }
        session = std::make_unique<Session>(settings);
        // The school's connection first: when it fails, the site's is not
        // tried, as at the window's start. Then the site's is opened and
        // looked at while the students query runs on the school's: each
        // costs a few round trips, which a far site or school makes long.
        // The site's error comes first, as when one followed the other;
        // the students query's is told where the walk would have run it.
        session->dbplova.open();
        std::exception_ptr siteError;
        std::thread siteOpening([&] {
            try {
                session->dbkorvaden.open();
                site = checkSite(session->dbkorvaden, settings.copy.role);
            } catch (...) {
                siteError = std::current_exception();
            }
        });
        students.done = true;
        try {
            session->qalumnos->open();
        } catch (...) {
            students.error = std::current_exception();
        }
        siteOpening.join();
        if (siteError)
            std::rethrow_exception(siteError);
        site.recordWritten = settings.updates.has_value();
        if (site.role) {
            LeaverOptions &o = leavers.emplace();
            o.action = settings.leavers.action;
            o.limit = settings.leavers.limit;
            o.allowRemovals = request.allowRemovals;
            o.allowOnly = request.allowOnly;
            o.adopt = request.adopt;
            o.preview = preview;
            o.siteRoles = site.roles;
            o.clock = request.clock;
            o.stop = request.stop;
            o.progress = [&observer](std::size_t done, std::size_t total) { observer.leaversProgress(done, total); };
            if (o.action == LeaverSettings::Action::RemoveRole)
                checkLeaverRights(session->dbkorvaden, siteTablesOf(session->dbkorvaden));
        }
        if (site.role && settings.updates) {
            leavers->readWritten = true;
            UpdateOptions &o = updates.emplace();
            o.settings = *settings.updates;
            o.allowUpdates = request.allowUpdates;
            o.adopt = request.adopt;
            o.preview = preview;
            o.stop = request.stop;
            o.progress = [&observer](std::size_t done, std::size_t total) { observer.updatesProgress(done, total); };
            if (o.settings.action == UpdateSettings::Action::Apply)
                checkUpdateRights(session->dbkorvaden, siteTablesOf(session->dbkorvaden), true,
                                  "[updates] Action = apply");
            else if (request.adopt)
                checkUpdateRights(session->dbkorvaden, siteTablesOf(session->dbkorvaden), false,
                                  "--adopt with an [updates] section");
        }
    } catch (const std::exception &error) {
        session.reset();
        accounts.reset();
        out.message = startupMessage(error);
        out.connection = connectionOf(error);
        log.line(RunReport::couldNotStartLine(RunReport::withConnection(out.message, out.connection)));
        log.line(recordLine(recordOf(out)));
        log.close();
        return out;
    }

    // The observers of the walk, in the order they are told.
    RunRecorder recorder(log, preview, *session->qalumnos);
    ActiveStudents active;
    std::optional<AccountsList> accountsList;
    std::optional<Forecast> forecast;
    CopyObservers observers;
    observers.add(&recorder);
    if (leavers)
        observers.add(&active);
    if (accounts && !preview)
        observers.add(&accountsList.emplace(*accounts));
    observers.add(&observer);

    CopyOptions options{request.clock, &observers, preview};
    options.keepGoing = request.keepGoing;
    site.applyTo(options);
    options.stop = request.stop;
    if (leavers)
        leavers->role = options.role;

    const auto started = std::chrono::steady_clock::now();
    try {
        if (preview) {
            forecast.emplace(PreviewJudge(SiteLimits::read(session->dbkorvaden),
                                          session->dbkorvaden.settings().clientCodepage),
                             request.keepGoing, accounts.get(), observer);
            observers.add(&*forecast);
        }
        observer.connected(session->dbplova, session->dbkorvaden, options.role);
        LoggedCopy walked = walkLogged(log, *session->qalumnos, *session->qesta, *session->qinsertar, options,
                                       leavers ? &*leavers : nullptr, updates ? &*updates : nullptr, recorder,
                                       active, forecast ? &*forecast : nullptr, students);
        out.walk = std::move(walked.walk);
        out.leavers = std::move(walked.leavers);
        out.updates = std::move(walked.updates);
        out.leaversNotRun = leavers && !out.leavers && forecast && forecast->wouldStop();
        out.end = (out.leavers && out.leavers->interrupted) || (out.updates && out.updates->interrupted)
                      ? RunOutcome::End::Interrupted
                      : RunOutcome::End::WalkedThrough;
        if (out.end == RunOutcome::End::Interrupted)
            out.message = eventErrorText(InterruptedError().message());
    } catch (const SiteBusyError &error) {
        out.end = RunOutcome::End::NotRun;
        out.message = eventErrorText(error.message());
    } catch (const InterruptedError &error) {
        out.end = RunOutcome::End::Interrupted;
        out.message = eventErrorText(error.message());
    } catch (const std::exception &error) {
        out.end = RunOutcome::End::Stopped;
        out.message = eventErrorText(errorMessage(error));
        out.connection = connectionOf(error);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.counts = recorder.counts();
    if (preview) {
        if (forecast) {
            out.users = forecast->users();
            out.forecast.passedOver = forecast->wouldPassOver();
            out.forecast.stop = forecast->wouldStop();
            out.forecast.behind = forecast->behind();
        }
    } else {
        out.emailNotes = recorder.emailNotes(out.users);
        out.counts.withoutEmail = out.emailNotes.without.size();
        out.counts.sharedEmail = out.emailNotes.shared.size();
    }
    // A preview that walked through: what the e-mails of the users a copy
    // would add mean for signing in, the site's users compared as its
    // server compares them.
    if (preview && out.end == RunOutcome::End::WalkedThrough) {
        try {
            out.emailNotes = emailNotesOnSite(session->dbkorvaden, siteTablesOf(session->dbkorvaden), out.users);
            out.counts.withoutEmail = out.emailNotes.without.size();
            out.counts.sharedEmail = out.emailNotes.shared.size();
        } catch (const std::exception &error) {
            out.end = RunOutcome::End::Stopped;
            out.message = eventErrorText(errorMessage(error));
            out.connection = connectionOf(error);
        }
    }
    session.reset();

    // The accounts file, whole, whatever the copy's end: the users it added.
    if (accounts) {
        try {
            accounts->finish();
        } catch (const AccountsError &error) {
            out.accountsFailure = error.message();
            log.line(out.accountsFailure);
        }
    }

    if (out.end == RunOutcome::End::WalkedThrough && !preview) {
        if (!out.walk.allCopied())
            out.message = eventErrorText(out.walk.message());
        else if (out.heldBack())
            out.message = heldMessageOf(out);
    }
    if (preview && out.end == RunOutcome::End::WalkedThrough) {
        // What a copy would do, after what the walk logged.
        for (const Foretold &f : out.forecast.passedOver)
            log.line(RunReport::wouldPassOverLine(f.user, f.reason));
        for (const SiteUser &user : out.users)
            for (const std::string &line : RunReport::cutNameLines(user))
                log.line(line);
        if (out.forecast.stop)
            log.line(RunReport::wouldStopLine(out.forecast.stop->user, out.forecast.stop->reason));
        if (out.leaversNotRun)
            log.line(leaversNotRunLine(out));
        RunReport notes(true);
        for (const std::string &line : notes.emailLines(out.users, out.emailNotes))
            log.line(line);
        log.line(summaryOf(out));
    }
    log.line(recordLine(recordOf(out)));
    log.close();
    return out;
}

}  // namespace korvaden
