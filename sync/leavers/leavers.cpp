#include "sync/leavers/leavers.h"

#include "sync/copy/registration.h"

#include "db/connection.h"
#include "sync/run/report.h"
#include "sync/run/runlog.h"
#include "sync/site/phpserial.h"
#include "sync/site/sitecheck.h"
#include "sync/syncmessages.h"
#include "sync/writer/units.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>

namespace korvaden {

// ---------------------------------------------------------------------------
// The active students

void ActiveStudents::keep(const SiteUser &user)
{
    Kept kept;
    kept.id = user.id;
    kept.loginSize = static_cast<std::uint32_t>(user.login.size());
    kept.emailSize = static_cast<std::uint32_t>(user.email.size());
    kept.texts.reserve(user.login.size() + user.email.size() + user.displayName.size());
    kept.texts.append(user.login).append(user.email).append(user.displayName);
    if (!m_students.empty() && m_students.back().id > kept.id)
        m_sorted = false;
    m_students.push_back(std::move(kept));
}

void ActiveStudents::walked(const SiteUser &user)
{
    keep(user);
    if (m_next)
        m_next->walked(user);
}

void ActiveStudents::added(const SiteUser &user)
{
    if (m_next)
        m_next->added(user);
}

void ActiveStudents::present(int id)
{
    if (m_next)
        m_next->present(id);
}

void ActiveStudents::skipped(const std::string &id)
{
    if (m_next)
        m_next->skipped(id);
}

void ActiveStudents::passedOver(const SiteUser &user, const std::string &message)
{
    if (m_next)
        m_next->passedOver(user, message);
}

std::optional<ActiveStudents::Student> ActiveStudents::find(int id) const
{
    if (!m_sorted) {
        std::stable_sort(m_students.begin(), m_students.end(),
                         [](const Kept &a, const Kept &b) { return a.id < b.id; });
        m_sorted = true;
    }
    const auto it = std::lower_bound(m_students.begin(), m_students.end(), id,
                                     [](const Kept &s, int v) { return s.id < v; });
    if (it == m_students.end() || it->id != id)
        return std::nullopt;
    const std::string_view t = it->texts;
    return Student{id, t.substr(0, it->loginSize), t.substr(it->loginSize, it->emailSize),
                   t.substr(it->loginSize + it->emailSize)};
}

namespace {

using Kind = LeaverEntry::Kind;

// What WordPress's set_role('') leaves in the capabilities row.
constexpr std::string_view kNoCapabilities = "a:0:{}";

// The user meta table's rights the removal needs.
constexpr std::string_view kRightsText = "SELECT, UPDATE and DELETE";

// The server refused the statement for the rights of the site's user.
bool isDenied(const DatabaseError &error)
{
    return error.code() == 1142 || error.code() == 1143;
}

std::string quoted(Connection &site, std::string_view text)
{
    return "'" + site.escape(text) + "'";
}

std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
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

// A marked user as the site shows it.
struct Marked {
    int id = 0;
    std::string login;
    std::string email;
    std::string displayName;
    std::string role;                           // the marker's value
    std::optional<std::string> capabilities;    // none: no row
    std::optional<std::string> removed;         // the removal record
    bool twice = false;                         // more than one row of a key
};

std::optional<std::string> cell(const Result &r, unsigned column)
{
    if (!r.value(column))
        return std::nullopt;
    return std::string(r.value(column), r.length(column));
}

// The one query for the marked users, with their capabilities, e-mail,
// display name and removal record.
std::vector<Marked> readMarked(Connection &site, const SiteTables &t)
{
    const std::string sql =
        "select u.ID, u.user_login, u.user_email, u.display_name, m.meta_value, c.meta_value, "
        "r.meta_value from " + t.userMeta() + " m join " + t.users() + " u on u.ID = m.user_id "
        "left join " + t.userMeta() + " c on c.user_id = m.user_id and c.meta_key = '"
        + t.capabilitiesKey() + "' left join " + t.userMeta() + " r on r.user_id = m.user_id and "
        "r.meta_key = '" + std::string(kRemovedKey) + "' where m.meta_key = '" + std::string(kMarkerKey)
        + "' order by u.ID";
    Result rows = site.runQuery(sql);
    std::vector<Marked> out;
    while (rows.fetch()) {
        Marked m;
        m.id = std::atoi(rows.value(0) ? rows.value(0) : "0");
        m.login = cell(rows, 1).value_or("");
        m.email = cell(rows, 2).value_or("");
        m.displayName = cell(rows, 3).value_or("");
        m.role = cell(rows, 4).value_or("");
        m.capabilities = cell(rows, 5);
        m.removed = cell(rows, 6);
        // Two rows of one user: two markers, capabilities or records, which
        // this program never writes. Someone else did: it is left alone.
        if (!out.empty() && out.back().id == m.id) {
            out.back().twice = true;
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The users made before the marker that a copy with this role would have
// made exactly: their id an active student's, their login the copy's for
// that student, their capabilities the role's. Marked users are not asked.
std::vector<LeaverEntry> findAdoptable(Connection &site, const SiteTables &t, const SiteRole &role,
                                       const ActiveStudents &active)
{
    const std::string sql =
        "select u.ID, u.user_login from " + t.users() + " u join " + t.userMeta()
        + " c on c.user_id = u.ID and c.meta_key = '" + t.capabilitiesKey() + "' and c.meta_value = "
        + quoted(site, role.capabilities) + " where not exists (select 1 from " + t.userMeta()
        + " m where m.user_id = u.ID and m.meta_key = '" + std::string(kMarkerKey) + "') order by u.ID";
    Result rows = site.runQuery(sql);
    std::vector<LeaverEntry> out;
    while (rows.fetch()) {
        const int id = std::atoi(rows.value(0) ? rows.value(0) : "0");
        const std::string login = cell(rows, 1).value_or("");
        const std::optional<ActiveStudents::Student> student = active.find(id);
        if (!student || student->login != login || (!out.empty() && out.back().id == id))
            continue;
        out.push_back(LeaverEntry{Kind::Adopted, id, login, role.key, {}, false});
    }
    return out;
}

// What differs between the site's user and what the copy would write.
std::string differences(const Marked &m, const ActiveStudents::Student &student)
{
    std::string out;
    if (m.email != student.email)
        out = "e-mail";
    if (m.displayName != student.displayName)
        out += (out.empty() ? "" : " and ") + std::string("display name");
    return out.empty() ? out : out + " not as in the school database (told only, never updated)";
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
        throw SiteCheckError(
            render(msg::kLeaverRightsMissing, {kRightsText, table, lacking, site.settings().database}));
}

LeaverOutcome runLeavers(Connection &site, const ActiveStudents &active, const LeaverOptions &options,
                         RunLog &log)
{
    LeaverOutcome out;
    out.preview = options.preview;
    out.acting = options.action == LeaverSettings::Action::RemoveRole;
    const SiteTables t = siteTablesOf(site);
    const auto logAll = [&] {
        for (const LeaverEntry &e : out.entries)
            log.line(RunReport::leaverLine(out, e));
        log.line(RunReport::leaverSummary(out));
        if (!out.heldMessage.empty())
            log.line(out.heldMessage);
    };

    std::vector<Marked> marked;
    std::vector<LeaverEntry> adopted;
    try {
        if (options.adopt && options.role)
            adopted = findAdoptable(site, t, *options.role, active);
        marked = readMarked(site, t);
    } catch (const DatabaseError &error) {
        if (!isDenied(error))
            throw;
        out.couldNotLook = render(msg::kLeaversCannotLook, {t.userMeta()});
        log.line(RunReport::leaverSummary(out));
        return out;
    }

    // Adopting: each user's marker only while its capabilities are still
    // the role's.
    if (!adopted.empty() && !options.preview) {
        std::vector<WriteUnit> units;
        for (const LeaverEntry &e : adopted)
            units.push_back(WriteUnit{{"insert into " + t.userMeta() + " (user_id,meta_key,meta_value) "
                                       "select user_id,'" + std::string(kMarkerKey) + "',"
                                       + quoted(site, e.role) + " from " + t.userMeta() + " where user_id = "
                                       + std::to_string(e.id) + " and meta_key = '" + t.capabilitiesKey()
                                       + "' and meta_value = " + quoted(site, options.role->capabilities)
                                       + " limit 1"}});
        std::vector<std::uint64_t> changed;
        try {
            writeUnits(site, units, changed);
        } catch (...) {
            for (std::size_t i = 0; i < changed.size(); ++i)
                adopted[i].done = changed[i] > 0;
            out.entries = adopted;
            logAll();
            throw;
        }
        std::vector<LeaverEntry> kept;
        for (std::size_t i = 0; i < adopted.size(); ++i)
            if (changed[i] > 0) {
                adopted[i].done = true;
                kept.push_back(adopted[i]);
            }
        adopted = std::move(kept);
        // Read again: the adopted users are marked users now.
        marked = readMarked(site, t);
    }
    out.entries = adopted;

    // The decisions, from the marked users and the students the copy walked.
    std::vector<std::size_t> removals, returns;
    for (const Marked &m : marked) {
        LeaverEntry e{Kind::Leaver, m.id, m.login, m.role, {}, false};
        const std::optional<ActiveStudents::Student> student = active.find(m.id);
        const std::string given = phpserial::serializeFlag(m.role);
        if (m.twice) {
            e.kind = Kind::LeftAlone;
            e.detail = "it has more than one row of this program's marker, its capabilities or its "
                       "removal record";
            out.entries.push_back(e);
            continue;
        }
        if (!student) {
            if (m.removed)
                continue;   // its role was removed by an earlier run
            if (m.capabilities != given) {
                e.kind = Kind::LeftAlone;
                e.detail = "a leaver whose capabilities were changed on the site";
            } else {
                removals.push_back(out.entries.size());
            }
            out.entries.push_back(e);
            continue;
        }
        if (m.removed) {
            e.kind = Kind::Returner;
            if (m.capabilities != std::string(kNoCapabilities)) {
                e.kind = Kind::LeftAlone;
                e.detail = "a returner whose capabilities were changed on the site since its role was "
                           "removed";
            } else {
                try {
                    (void)siteRoleFrom(options.siteRoles, m.role);
                    returns.push_back(out.entries.size());
                } catch (const SiteCheckError &) {
                    e.kind = Kind::RoleGone;
                    e.detail = "the site has no role " + m.role + " any more; not given back";
                }
            }
            out.entries.push_back(e);
        }
        const std::string differ = differences(m, *student);
        if (!differ.empty())
            out.entries.push_back(LeaverEntry{Kind::Changed, m.id, m.login, m.role, differ, false});
    }

    // The guards.
    if (!removals.empty()) {
        const std::size_t limit = options.allowRemovals.value_or(options.limit);
        if (active.size() == 0) {
            out.held = LeaverOutcome::Hold::EmptySchool;
            out.heldMessage =
                render(msg::kLeaversEmptySchool, {plural(removals.size(), "leaver", "leavers")});
        } else if (out.acting && removals.size() > limit) {
            out.held = LeaverOutcome::Hold::OverLimit;
            out.heldMessage = render(msg::kLeaversOverLimit, {plural(removals.size(), "role", "roles"),
                                                              std::to_string(limit),
                                                              std::to_string(removals.size())});
        }
    }

    if (out.acting && !options.preview) {
        const std::string stamp = localStamp(options.clock());
        std::vector<WriteUnit> units;
        std::vector<std::size_t> of;
        if (out.held == LeaverOutcome::Hold::None) {
            for (const std::size_t i : removals) {
                const LeaverEntry &e = out.entries[i];
                const std::string id = std::to_string(e.id);
                units.push_back(WriteUnit{{
                    "update " + t.userMeta() + " set meta_value = '" + std::string(kNoCapabilities)
                        + "' where user_id = " + id + " and meta_key = '" + t.capabilitiesKey()
                        + "' and meta_value = " + quoted(site, phpserial::serializeFlag(e.role)),
                    "update " + t.userMeta() + " set meta_value = '0' where user_id = " + id
                        + " and meta_key = '" + t.userLevelKey() + "' and @korvaden_changed > 0",
                    "delete from " + t.userMeta() + " where user_id = " + id
                        + " and meta_key = 'session_tokens' and @korvaden_changed > 0",
                    "insert into " + t.userMeta() + " (user_id,meta_key,meta_value) select " + id + ",'"
                        + std::string(kRemovedKey) + "','" + stamp + "' from dual where @korvaden_changed > 0",
                }});
                of.push_back(i);
            }
        }
        for (const std::size_t i : returns) {
            const LeaverEntry &e = out.entries[i];
            const SiteRole role = siteRoleFrom(options.siteRoles, e.role);
            const std::string id = std::to_string(e.id);
            units.push_back(WriteUnit{{
                "update " + t.userMeta() + " set meta_value = " + quoted(site, role.capabilities)
                    + " where user_id = " + id + " and meta_key = '" + t.capabilitiesKey()
                    + "' and meta_value = '" + std::string(kNoCapabilities) + "'",
                "update " + t.userMeta() + " set meta_value = '" + std::to_string(role.level)
                    + "' where user_id = " + id + " and meta_key = '" + t.userLevelKey()
                    + "' and @korvaden_changed > 0",
                "delete from " + t.userMeta() + " where user_id = " + id + " and meta_key = '"
                    + std::string(kRemovedKey) + "' and @korvaden_changed > 0",
            }});
            of.push_back(i);
        }
        std::vector<std::uint64_t> changed;
        const auto settle = [&] {
            for (std::size_t u = 0; u < changed.size(); ++u) {
                LeaverEntry &e = out.entries[of[u]];
                if (changed[u] > 0) {
                    e.done = true;
                } else {
                    // Changed on the site between the look and the write.
                    e.detail = e.kind == Kind::Leaver
                                   ? "a leaver whose capabilities were changed on the site"
                                   : "a returner whose capabilities were changed on the site since its "
                                     "role was removed";
                    e.kind = Kind::LeftAlone;
                }
            }
        };
        try {
            writeUnits(site, units, changed);
        } catch (...) {
            settle();
            logAll();
            throw;
        }
        settle();
    }
    logAll();
    return out;
}

}  // namespace korvaden
