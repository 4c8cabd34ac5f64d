#include "sync/run/run.h"

#include "db/connection.h"
#include "sync/site/sitecheck.h"
#include "sync/site/sitelock.h"

#include <chrono>
#include <exception>
#include <optional>

namespace korvaden {

void RunRecorder::added(const SiteUser &user)
{
    ++m_counts.added;
    if (!m_preview) {
        m_log.line(RunReport::addedLine(user));
        m_added.push_back(user);
    }
    if (m_next)
        m_next->added(user);
}

void RunRecorder::present(int id)
{
    ++m_counts.present;
    if (m_next)
        m_next->present(id);
}

void RunRecorder::skipped(const std::string &id)
{
    ++m_counts.skipped;
    if (m_next)
        m_next->skipped(id);
}

void RunRecorder::passedOver(const SiteUser &user, const std::string &message)
{
    m_log.line(RunReport::passedOverLine(user, message));
    if (m_next)
        m_next->passedOver(user, message);
}

void RunRecorder::walked(const SiteUser &user)
{
    if (m_next)
        m_next->walked(user);
}

void logRunStart(RunLog &log, const std::string &what, const std::string &settingsFile)
{
    log.line(RunReport::startLine(what, settingsFile));
}

void loggedCopy(RunLog &log, Query &qalumnos, Query &qesta, Query &qinsertar, CopyOptions options,
                RunCounts *counts, LeaverRun *leavers)
{
    const auto started = std::chrono::steady_clock::now();
    log.line(RunReport::connectionsLine(qalumnos.connection(), qesta.connection(),
                                        writeModeText(options)));
    ActiveStudents active(options.observer);
    RunRecorder recorder(log, options.preview, leavers ? &active : options.observer);
    options.observer = &recorder;
    const auto ending = [&](const std::string &how, const std::string &message) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RunReport report(options.preview);
        report.counts = recorder.counts();
        // A copy names, among the users it added, those without an e-mail
        // and those sharing one; a preview's caller asks the site.
        if (!options.preview)
            for (const std::string &line :
                 report.emailLines(recorder.addedUsers(), emailNotesAmong(recorder.addedUsers())))
                log.line(line);
        if (counts)
            *counts = report.counts;
        // A preview that went through has its verdict logged by the caller:
        // what it walked past is not yet what a copy would do.
        if (!options.preview || how != "end")
            log.line(report.endLine(how, seconds, message));
        log.close();
    };
    try {
        // A press after a complete walk sends nothing (the copy has nothing
        // left to do): no check, no lock.
        if (!(qalumnos.isOpen() && qalumnos.eof())) {
            // The students first, read whole into memory, before the site
            // is looked at and its lock taken: the school's reconnect and
            // its students query may take long on a large school, and a
            // session holding the lock must not sit idle meanwhile (a site
            // whose wait_timeout is shorter would drop it, and the lock with
            // it). An open students query goes on from its current row
            // without its connection.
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
            std::optional<SiteLock> lock;
            if (!options.preview)
                lock.emplace(qesta.connection(), log, options.stop);
            // A walk that went through every student, some of them left
            // out or passed over, is followed by the leavers' pass, under
            // the same lock; its errors come first.
            std::exception_ptr walked;
            try {
                copyStudents(qalumnos, qesta, qinsertar, options);
            } catch (const SkippedStudentsError &) {
                walked = std::current_exception();
            } catch (const PassedOverError &) {
                walked = std::current_exception();
            }
            if (leavers) {
                leavers->outcome = runLeavers(qesta.connection(), active, leavers->options, log);
                leavers->ran = true;
            }
            if (walked)
                std::rethrow_exception(walked);
        }
    } catch (const SkippedStudentsError &error) {
        ending("end", error.message());
        throw;
    } catch (const PassedOverError &error) {
        ending("end", error.message());
        throw;
    } catch (const std::exception &error) {
        const auto *own = dynamic_cast<const Error *>(&error);
        ending("stopped", own ? own->message() : std::string(error.what()));
        throw;
    }
    ending("end", "");
}

}  // namespace korvaden
