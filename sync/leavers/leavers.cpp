#include "sync/leavers/leavers.h"

#include "db/connection.h"
#include "sync/clock.h"
#include "sync/leavers/decisions.h"
#include "sync/leavers/statements.h"
#include "sync/run/report.h"
#include "sync/run/runlog.h"
#include "sync/site/sitecheck.h"
#include "sync/syncmessages.h"
#include "sync/writer/units.h"

#include <mysqld_error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvaden {

// ---------------------------------------------------------------------------
// The active students

void ActiveStudents::keep(const SiteUser &user)
{
    Kept kept;
    kept.id = user.id;
    kept.loginSize = static_cast<std::uint32_t>(user.login.size());
    kept.emailSize = static_cast<std::uint32_t>(user.email.size());
    kept.displayNameSize = static_cast<std::uint32_t>(user.displayName.size());
    for (const CutValue &cut : user.cuts)
        if (cut.column == "correo_alumno") {
            kept.emailCutCharacters = static_cast<std::uint32_t>(cut.characters);
            kept.emailCutSize = static_cast<std::uint32_t>(cut.size);
        }
    kept.texts.reserve(user.login.size() + user.email.size() + user.displayName.size() + user.niceName.size());
    kept.texts.append(user.login).append(user.email).append(user.displayName).append(user.niceName);
    if (!m_students.empty() && m_students.back().id > kept.id)
        m_sorted = false;
    m_students.push_back(std::move(kept));
}

void ActiveStudents::walked(const SiteUser &user)
{
    keep(user);
}

void ActiveStudents::sort() const
{
    if (!m_sorted) {
        std::stable_sort(m_students.begin(), m_students.end(),
                         [](const Kept &a, const Kept &b) { return a.id < b.id; });
        m_sorted = true;
    }
}

ActiveStudents::Student ActiveStudents::studentOf(const Kept &k)
{
    const std::string_view t = k.texts;
    const std::size_t nameAt = std::size_t{k.loginSize} + k.emailSize;
    return Student{k.id,
                   t.substr(0, k.loginSize),
                   t.substr(k.loginSize, k.emailSize),
                   t.substr(nameAt, k.displayNameSize),
                   t.substr(nameAt + k.displayNameSize),
                   k.emailCutCharacters,
                   k.emailCutSize};
}

std::optional<ActiveStudents::Student> ActiveStudents::find(int id) const
{
    sort();
    const auto it = std::lower_bound(m_students.begin(), m_students.end(), id,
                                     [](const Kept &s, int v) { return s.id < v; });
    if (it == m_students.end() || it->id != id)
        return std::nullopt;
    return studentOf(*it);
}

void ActiveStudents::forEach(const std::function<void(const Student &)> &visit) const
{
    sort();
    for (const Kept &k : m_students)
        visit(studentOf(k));
}

namespace {

using Kind = LeaverEntry::Kind;

// The server refused the statement for the rights of the site's user.
bool isDenied(const DatabaseError &error)
{
    return error.code() == ER_TABLEACCESS_DENIED_ERROR || error.code() == ER_COLUMNACCESS_DENIED_ERROR;
}

// The local date and time of `now`, "YYYY-MM-DD HH:MM:SS".
std::string localStamp(std::time_t now)
{
    const std::tm t = localTime(now);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::optional<std::string> cell(const Result &r, unsigned column)
{
    if (!r.value(column))
        return std::nullopt;
    return std::string(r.value(column), r.length(column));
}

int idOf(const Result &r)
{
    return std::atoi(r.value(0) ? r.value(0) : "0");
}

std::vector<MarkedUser> readMarked(Connection &site, const LeaverStatements &sql, bool written)
{
    Result rows = site.runQuery(sql.marked(written));
    std::vector<MarkedUser> out;
    while (rows.fetch()) {
        MarkedUser m;
        m.id = idOf(rows);
        m.login = cell(rows, 1).value_or("");
        m.email = cell(rows, 2).value_or("");
        m.displayName = cell(rows, 3).value_or("");
        m.role = cell(rows, 4).value_or("");
        m.capabilities = cell(rows, 5);
        m.removed = cell(rows, 6);
        if (written)
            m.niceName = cell(rows, 7).value_or("");
        // Two rows of one user: two markers, capabilities or records, which
        // this program never writes. Someone else did: it is left alone.
        if (!out.empty() && out.back().id == m.id) {
            out.back().twice = true;
            continue;
        }
        out.push_back(std::move(m));
    }
    if (!written)
        return out;
    // The records, in the same order: each to its marked user; a second
    // one of a user is, like two markers, not this program's doing.
    Result records = site.runQuery(sql.written());
    auto m = out.begin();
    while (records.fetch()) {
        const int id = idOf(records);
        while (m != out.end() && m->id < id)
            ++m;
        if (m == out.end())
            break;
        if (m->id != id)
            continue;
        if (m->written)
            m->twice = true;
        else
            m->written = cell(records, 1).value_or("");
    }
    return out;
}

std::vector<UnmarkedUser> readAdoptable(Connection &site, LeaverStatements &sql, const SiteRole &role,
                                        bool adopting, bool written)
{
    Result rows = site.runQuery(sql.adoptable(role, adopting, written));
    std::vector<UnmarkedUser> out;
    while (rows.fetch()) {
        UnmarkedUser u{idOf(rows), cell(rows, 1).value_or(""), cell(rows, 2)};
        if (written) {
            u.email = cell(rows, 3).value_or("");
            u.displayName = cell(rows, 4).value_or("");
            u.niceName = cell(rows, 5).value_or("");
        }
        out.push_back(std::move(u));
    }
    return out;
}

// A preview's marked users for the updates' pass: those read, and those it
// would adopt as they would be marked then (no record yet), in id order.
std::vector<MarkedUser> wouldBeMarked(const LeaverFacts &facts, const LeaverOutcome &decided)
{
    std::vector<MarkedUser> out = facts.marked;
    for (const LeaverEntry &e : decided.entries) {
        if (e.kind != LeaverEntry::Kind::Adopted)
            continue;
        const auto u = std::find_if(facts.unmarked.begin(), facts.unmarked.end(),
                                    [&](const UnmarkedUser &x) { return x.id == e.id; });
        MarkedUser m;
        m.id = e.id;
        m.login = u->login;
        m.email = u->email;
        m.displayName = u->displayName;
        m.niceName = u->niceName;
        m.role = e.role;
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const MarkedUser &a, const MarkedUser &b) { return a.id < b.id; });
    return out;
}

void logOutcome(RunLog &log, const LeaverOutcome &out)
{
    for (const LeaverEntry &e : out.entries)
        log.line(RunReport::leaverLine(out, e));
    log.line(RunReport::leaverSummary(out));
    if (!out.heldMessage.empty())
        log.line(out.heldMessage);
}

// How far the pass's writes are, told through LeaverOptions::progress:
// the units committed of all its writes so far, of the units they hold.
class PassProgress {
public:
    explicit PassProgress(const LeaverOptions &options) : m_options(options) {}

    // The watch of the next write, of `units` units.
    UnitsWatch next(std::size_t units)
    {
        m_before = m_done;
        m_total += units;
        UnitsWatch watch{m_options.stop, {}};
        if (m_options.progress)
            watch.committed = [this](std::size_t committed) {
                m_done = m_before + committed;
                m_options.progress(m_done, m_total);
            };
        return watch;
    }
    bool stopAsked() const { return m_options.stop && m_options.stop->load(); }

private:
    const LeaverOptions &m_options;
    std::size_t m_before = 0, m_done = 0, m_total = 0;
};

// The adoptions' entries (the first `adopting` of the decisions) after
// their write, each done where the site took the marker. One written that
// changed nothing (the site changed the user's capabilities since the look)
// is dropped, unless `keepAll` (the site's error ended the write); one the
// write did not reach (it stopped) is kept, not done.
std::vector<LeaverEntry> adoptedOf(const LeaverOutcome &decided, std::size_t adopting,
                                   const std::vector<std::uint64_t> &changed, bool keepAll)
{
    std::vector<LeaverEntry> out;
    for (std::size_t i = 0; i < adopting; ++i) {
        LeaverEntry e = decided.entries[i];
        e.done = i < changed.size() && changed[i] > 0;
        if (e.done || keepAll || i >= changed.size())
            out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

void checkLeaverRights(Connection &site, const SiteTables &t)
{
    // Statements that match no row: the server checks the rights of each
    // before it looks for rows, and changes nothing.
    const std::string table = t.userMeta();
    std::string lacking;
    for (const auto &[right, sql] :
         {std::pair<const char *, std::string>{"SELECT", "select umeta_id from " + table + " where 1=0"},
          {"UPDATE", "update " + table + " set meta_value = meta_value where 1=0"},
          {"DELETE", "delete from " + table + " where 1=0"}}) {
        try {
            if (std::string_view(right) == "SELECT")
                site.runQuery(sql);
            else
                site.runStatement(sql);
        } catch (const DatabaseError &error) {
            if (!isDenied(error))
                throw;
            lacking += (lacking.empty() ? "" : ", ") + std::string(right);
        }
    }
    if (!lacking.empty())
        throw SiteCheckError(render(msg::kLeaverRightsMissing, {table, lacking, site.settings().database}));
}

LeaverOutcome runLeavers(Connection &site, const ActiveStudents &active, const LeaverOptions &options,
                         RunLog &log, std::vector<MarkedUser> *marked)
{
    LeaverStatements sql(site);
    LeaverFacts facts;
    if (marked)
        marked->clear();
    try {
        // Also without --adopt: the users copied before a role was set are
        // told.
        // Their e-mail and names only for a preview's updates (see
        // wouldBeMarked): a run reads the users it adopted again as marked.
        if (options.role)
            facts.unmarked =
                readAdoptable(site, sql, *options.role, options.adopt,
                              options.readWritten && options.adopt && options.preview);
        facts.marked = readMarked(site, sql, options.readWritten);
    } catch (const DatabaseError &error) {
        if (!isDenied(error))
            throw;
        LeaverOutcome out;
        out.preview = options.preview;
        out.acting = options.action == LeaverSettings::Action::RemoveRole;
        out.couldNotLook = render(msg::kLeaversCannotLook, {sql.tables().userMeta()});
        log.line(RunReport::leaverSummary(out));
        return out;
    }
    const SiteRoles roles(options.siteRoles);
    LeaverDecisions decided = decideLeavers(facts, active, options, roles);
    if (options.preview) {
        logOutcome(log, decided.outcome);
        if (marked)
            *marked = wouldBeMarked(facts, decided.outcome);
        return decided.outcome;
    }
    PassProgress progress(options);

    // Adopting first; the users adopted are marked users then, read again
    // with the others and decided on as they stand now.
    const std::size_t adopting = static_cast<std::size_t>(
        std::count_if(decided.changes.begin(), decided.changes.end(),
                      [](const LeaverChange &c) {
                          return c.kind == LeaverChange::Kind::Adopt || c.kind == LeaverChange::Kind::AdoptGivingRole;
                      }));
    if (adopting > 0) {
        std::vector<WriteUnit> units;
        for (std::size_t i = 0; i < adopting; ++i)
            units.push_back(sql.unit(decided.changes[i], decided.outcome.entries[i], {}));
        std::vector<std::uint64_t> changed;
        bool stopped = false;
        try {
            stopped = writeUnits(site, units, changed, progress.next(units.size()));
        } catch (...) {
            LeaverOutcome out;
            out.preview = decided.outcome.preview;
            out.acting = decided.outcome.acting;
            out.entries = adoptedOf(decided.outcome, adopting, changed, true);
            logOutcome(log, out);
            throw;
        }
        std::vector<LeaverEntry> adopted = adoptedOf(decided.outcome, adopting, changed, false);
        if (stopped || progress.stopAsked()) {
            // Stopped before the roles: what else was found, nothing of it done.
            LeaverOutcome out = decided.outcome;
            out.entries.erase(out.entries.begin(), out.entries.begin() + static_cast<std::ptrdiff_t>(adopting));
            out.entries.insert(out.entries.begin(), adopted.begin(), adopted.end());
            out.interrupted = true;
            logOutcome(log, out);
            return out;
        }
        facts.unmarked.clear();
        facts.marked = readMarked(site, sql, options.readWritten);
        decided = decideLeavers(facts, active, options, roles);
        decided.outcome.entries.insert(decided.outcome.entries.begin(), adopted.begin(), adopted.end());
        for (LeaverChange &c : decided.changes)
            c.entry += adopted.size();
    }

    LeaverOutcome &out = decided.outcome;
    if (out.acting) {
        const std::string stamp = localStamp(options.clock());
        std::vector<WriteUnit> units;
        std::vector<std::size_t> of;
        for (const LeaverChange &c : decided.changes) {
            units.push_back(sql.unit(c, out.entries[c.entry], stamp));
            of.push_back(c.entry);
        }
        std::vector<std::uint64_t> changed;
        const auto settle = [&] {
            for (std::size_t u = 0; u < changed.size(); ++u) {
                LeaverEntry &e = out.entries[of[u]];
                if (changed[u] > 0) {
                    e.done = true;
                } else {
                    // Changed on the site between the look and the write.
                    e.detail = render(e.kind == Kind::Leaver ? msg::kLeaverChangedOnSite
                                                             : msg::kReturnerChangedOnSite);
                    e.kind = Kind::LeftAlone;
                }
            }
        };
        try {
            out.interrupted = writeUnits(site, units, changed, progress.next(units.size()));
        } catch (...) {
            settle();
            logOutcome(log, out);
            throw;
        }
        settle();
    }
    logOutcome(log, out);
    if (marked && !out.interrupted)
        *marked = std::move(facts.marked);
    return out;
}

}  // namespace korvaden
