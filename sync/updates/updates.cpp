/*
 * Runs the updates' pass on the site: asks which new e-mails are taken and, where something
 * differs, what the columns take, has decideUpdates() choose, then writes each changed user as one
 * unit and logs the outcome. Units are built in the order of decided.changes, and that shared
 * index leads from a unit's count back to its user's entries. A denied read ends the pass with
 * couldNotLook, while other errors go on to the caller. The check of the rights to update stands
 * apart and tries statements that change nothing.
 */
#include "sync/updates/updates.h"

#include "db/connection.h"
#include "sync/run/report.h"
#include "sync/run/runlog.h"
#include "sync/site/limits.h"
#include "sync/site/sitecheck.h"
#include "sync/syncmessages.h"
#include "sync/updates/decisions.h"
#include "sync/updates/statements.h"
#include "sync/writer/units.h"

#include <mysqld_error.h>

#include <algorithm>
#include <cstdlib>

namespace korvaden {

namespace {

using Kind = UpdateEntry::Kind;

// How many e-mails one question to the site holds.
constexpr std::size_t kEmailsAsked = 500;

// A right missing on a whole table or on one of its columns; callers turn this into a message and
// rethrow every other error.
bool isDenied(const DatabaseError &error)
{
    return error.code() == ER_TABLEACCESS_DENIED_ERROR || error.code() == ER_COLUMNACCESS_DENIED_ERROR;
}

// Of `emails`, those another site user has: the user's id, the other's
// (the lowest, where several have it).
std::map<int, int> emailsTaken(Connection &site, UpdateStatements &sql, const std::vector<NewEmail> &emails)
{
    std::map<int, int> taken;
    // With 1200 e-mails the batches start at 0, 500 and 1000, the last holding 200. With none the
    // loop sends nothing, so no empty "in ()" list is built.
    for (std::size_t from = 0; from < emails.size(); from += kEmailsAsked) {
        const std::vector<NewEmail> batch(emails.begin() + static_cast<std::ptrdiff_t>(from),
                                          emails.begin()
                                              + static_cast<std::ptrdiff_t>(std::min(emails.size(), from + kEmailsAsked)));
        Result rows = site.runQuery(sql.emailsTaken(batch));
        while (rows.fetch()) {
            const int other = std::atoi(rows.value(0) ? rows.value(0) : "0");
            for (std::size_t k = 0; k < batch.size(); ++k) {
                // Column 0 is the ID, so the answer for batch[k] is in column k + 1. The user's
                // own row is skipped: it can match when the new e-mail differs from the old only
                // in ways the collation ignores.
                const char *has = rows.value(static_cast<unsigned>(k + 1));
                if (!has || std::string_view(has) != "1" || batch[k].id == other)
                    continue;
                const auto [it, inserted] = taken.emplace(batch[k].id, other);
                // The query sets no order, so the lowest ID is kept by comparison and not by which
                // row came first.
                if (!inserted)
                    it->second = std::min(it->second, other);
            }
        }
    }
    return taken;
}

// Whether any column of a marked user differs from what the copy would
// write: only then are the users table's limits worth asking.
bool anyDifference(const std::vector<MarkedUser> &marked, const ActiveStudents &active, const UpdateSettings &s)
{
    // A marked user with no active student is passed over, and so is a column whose setting is
    // off.
    for (const MarkedUser &m : marked)
        if (const std::optional<ActiveStudents::Student> student = active.find(m.id))
            if ((s.email && m.email != student->email) || (s.displayName && m.displayName != student->displayName)
                || (s.niceName && m.niceName != student->niceName))
                return true;
    return false;
}

void logOutcome(RunLog &log, const UpdateOutcome &out)
{
    for (const UpdateEntry &e : out.entries)
        log.line(RunReport::updateLine(out, e, true));
    log.line(RunReport::updateSummary(out));
    if (!out.heldMessage.empty())
        log.line(out.heldMessage);
}

}  // namespace

void checkUpdateRights(Connection &site, const SiteTables &t, bool applying, const std::string &what)
{
    // Statements that match no row: the server checks the rights of each
    // before it looks for rows, and changes nothing.
    std::vector<std::string> tables;
    // The users table is written only when applying; otherwise the record in the user meta table
    // is all that changes.
    if (applying)
        tables.push_back(t.users());
    tables.push_back(t.userMeta());
    std::string needed, lacking, grants;
    for (const std::string &table : tables) {
        needed += (needed.empty() ? "" : " and ") + table;
        try {
            site.runStatement("update " + table + " set " + (table == t.users() ? "user_email = user_email"
                                                                                : "meta_value = meta_value")
                              + " where 1=0");
        } catch (const DatabaseError &error) {
            // A denied right is collected and the loop goes on, so that one message names every
            // table that lacks it.
            if (!isDenied(error))
                throw;
            lacking += (lacking.empty() ? "" : " and ") + table;
            grants += (grants.empty() ? "" : "; ") + std::string("GRANT UPDATE ON ") + site.settings().database
                      + "." + table + " TO that user";
        }
    }
    if (!lacking.empty())
        throw SiteCheckError(render(msg::kUpdateRightsMissing, {what, needed, lacking, grants}));
}

UpdateOutcome runUpdates(Connection &site, const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                         const UpdateOptions &options, RunLog &log)
{
    UpdateStatements sql(site);
    UpdateFacts facts;
    // Declared outside the try block because facts.judge points into it and decideUpdates() reads
    // it afterwards.
    std::optional<PreviewJudge> judge;
    try {
        facts.emailTaken = emailsTaken(site, sql, newEmails(marked, active, options));
        if (anyDifference(marked, active, options.settings)) {
            judge.emplace(SiteLimits::read(site), site.settings().clientCodepage);
            facts.judge = &*judge;
        }
    } catch (const DatabaseError &error) {
        if (!isDenied(error))
            throw;
        UpdateOutcome out;
        out.preview = options.preview;
        out.acting = options.settings.action == UpdateSettings::Action::Apply;
        out.couldNotLook = render(msg::kLeaversCannotLook, {sql.tables().users()});
        log.line(RunReport::updateSummary(out));
        return out;
    }
    UpdateDecisions decided = decideUpdates(marked, active, facts, options);
    // A reference into decided: settle() below marks the entries in place, through the indexes
    // each change holds.
    UpdateOutcome &out = decided.outcome;
    if (options.preview || decided.changes.empty()) {
        logOutcome(log, out);
        return out;
    }

    std::vector<WriteUnit> units;
    for (const UpdateChange &c : decided.changes)
        units.push_back(sql.unit(c));
    UnitsWatch watch{options.stop, {}};
    if (options.progress)
        watch.committed = [&](std::size_t done) { options.progress(done, units.size()); };
    std::vector<std::uint64_t> changed;
    // Goes by the size of changed, not of units: a user whose unit has no count keeps its entries
    // as decided, not done. A count of 0 means the unit's condition no longer held.
    const auto settle = [&] {
        for (std::size_t u = 0; u < changed.size(); ++u)
            for (const std::size_t i : decided.changes[u].entries) {
                UpdateEntry &e = out.entries[i];
                if (changed[u] > 0) {
                    e.done = true;
                } else if (e.kind == Kind::Update) {
                    // Changed on the site between the look and the write.
                    e.kind = Kind::ChangedOnSite;
                    e.detail = render(msg::kUpdateChangedOnSite, {std::string(columnOf(*e.field))});
                } else {
                    // An entry of another kind, such as Recorded, has no column to name; its
                    // detail, the columns' names, goes into the message instead.
                    e.kind = Kind::LeftAlone;
                    e.detail = render(msg::kUpdateChangedOnSite, {e.detail});
                }
            }
    };
    try {
        out.interrupted = writeUnits(site, units, changed, watch);
    } catch (...) {
        // Units may have been committed before the error, and the caller gets no outcome when it
        // is rethrown, so what was done is settled and logged first.
        settle();
        logOutcome(log, out);
        throw;
    }
    settle();
    logOutcome(log, out);
    return out;
}

}  // namespace korvaden
