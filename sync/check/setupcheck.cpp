/*
 * Tries the settings of both connections against the live servers and gathers the findings in a
 * SetupReport of titled sections. checkSetup() handles the school and then the site. Each part
 * opens its own connection, finds the account the server matched, and goes from the tables to the
 * finer points, ending early where later steps would have nothing to work on. Both write through
 * one Checker, which hands each finding to the report and to the observer as it arises. Rights are
 * tried with statements that match no row, so the databases stay as they were.
 */
#include "sync/check/setupcheck.h"

#include "db/connection.h"
#include "db/error.h"
#include "db/text.h"
#include "sync/query/statements.h"
#include "sync/site/phpserial.h"
#include "sync/site/sitecheck.h"
#include "sync/site/sitetables.h"
#include "sync/syncmessages.h"

#include <memory>
#include <optional>
#include <regex>

namespace korvaden {

namespace {

// The server's error numbers the check tells apart.
constexpr int kDbAccessDenied = 1044;     // ER_DBACCESS_DENIED_ERROR
constexpr int kAccessDenied = 1045;       // ER_ACCESS_DENIED_ERROR
constexpr int kBadDatabase = 1049;        // ER_BAD_DB_ERROR
constexpr int kTableDenied = 1142;        // ER_TABLEACCESS_DENIED_ERROR
constexpr int kColumnDenied = 1143;       // ER_COLUMNACCESS_DENIED_ERROR
constexpr int kNoSuchTable = 1146;        // ER_NO_SUCH_TABLE
// The numbers from 2000 on come from the client library, not from the server: the connection could
// not be made or was lost.
constexpr int kSocketError = 2002;        // CR_CONNECTION_ERROR
constexpr int kHostError = 2003;          // CR_CONN_HOST_ERROR
constexpr int kUnknownHost = 2005;        // CR_UNKNOWN_HOST
constexpr int kServerGone = 2006;         // CR_SERVER_GONE_ERROR
constexpr int kServerLost = 2013;         // CR_SERVER_LOST

// Only refusals on a table or a column count here. A refusal on the whole database (1044) is told
// apart in Checker::open().
bool isDenied(const DatabaseError &error)
{
    return error.code() == kTableDenied || error.code() == kColumnDenied;
}

std::string count(std::uint64_t n)
{
    return std::to_string(n);
}

// The single way findings enter the report. It keeps a reference to the report, which must outlive
// it. The observer and the stop flag may both be null: then nobody is told along the way, and
// nothing can cancel the run.
class Checker {
public:
    Checker(SetupReport &report, CheckObserver *observer, const std::atomic<bool> *stop)
        : m_report(report), m_observer(observer), m_stop(stop) {}

    // Polled between steps, so a statement already running is not interrupted by it. Once a stop
    // is seen it is recorded in the report and stays: later calls return true even if the flag is
    // cleared again.
    bool stopped()
    {
        if (m_stop && m_stop->load())
            m_report.cancelled = true;
        return m_report.cancelled;
    }

    // Must be called before the first good() or problem() of a part, because add() appends to the
    // last section.
    void section(const std::string &title)
    {
        m_report.sections.push_back(CheckSection{title, {}});
        if (m_observer)
            m_observer->section(title);
    }
    SetupReport &report() { return m_report; }
    void good(const std::string &text) { add(false, text, {}); }
    void problem(const std::string &text, std::vector<std::string> details = {}) { add(true, text, std::move(details)); }

    // Opens the connection; false (and the error with what to do) when it
    // does not open.
    bool open(Connection &c)
    {
        const ConnectionSettings &s = c.settings();
        try {
            c.open();
        } catch (const LibraryError &error) {
            problem(render(msg::kCheckNotConnected, {error.message()}) + "; "
                    + render(msg::kCheckHintLibrary, {s.name}));
            return false;
        } catch (const DatabaseError &error) {
            // Stays empty for a code without a hint of its own; the server's message then stands
            // alone, without the "; " that would join the two.
            std::string hint;
            switch (error.code()) {
            case kAccessDenied: hint = render(msg::kCheckHintLogin, {s.name}); break;
            // A database the user has no right on is told as denied, one
            // that is not there too.
            case kDbAccessDenied:
            case kBadDatabase: hint = render(msg::kCheckHintDatabase, {s.name}); break;
            case kSocketError:
            case kHostError:
            case kUnknownHost:
            case kServerGone:
            case kServerLost: hint = render(msg::kCheckHintServer, {s.name}); break;
            default: break;
            }
            problem(render(msg::kCheckNotConnected, {error.message()}) + (hint.empty() ? "" : "; " + hint));
            return false;
        } catch (const Error &error) {
            problem(render(msg::kCheckNotConnected, {error.message()}));
            return false;
        }
        good(render(msg::kCheckConnected, {s.hostName, std::to_string(s.port), s.database, s.user}));
        // An empty version gets no line; it is not counted as a problem.
        const std::string version = c.serverVersion();
        if (!version.empty())
            good(render(msg::kCheckServer, {version}));
        good(c.securityText());
        return true;
    }

    // The account as the server knows it, and its login method.
    std::string account(Connection &c)
    {
        // The fallback when current_user() gives nothing. The server's answer is preferred because
        // it names the account that matched at login, whose host part can be a pattern such as "%"
        // and not the machine connected from. A GRANT has to name exactly that account, so the
        // result is passed on to grantStatement().
        std::string who = c.settings().user + "@%";
        try {
            Result r = c.runQuery("select current_user()");
            if (r.fetch() && r.value(0))
                who.assign(r.value(0), r.length(0));
        } catch (const DatabaseError &) {
        }
        // The first grants line that names a method ends the search. A failed query or an
        // unrevealing answer leaves this empty, which is told as unknown but is not a problem: the
        // login itself has already worked.
        std::string method;
        try {
            Result grants = c.runQuery("show grants");
            while (method.empty() && grants.fetch())
                if (grants.value(0))
                    method = loginMethodOf(std::string(grants.value(0), grants.length(0)));
        } catch (const DatabaseError &) {
        }
        good(method.empty() ? render(msg::kCheckLoginMethodUnknown) : render(msg::kCheckLoginMethod, {method}));
        return who;
    }

private:
    void add(bool isProblem, const std::string &text, std::vector<std::string> details)
    {
        // The report gets its copy before the observer is called, so an observer that looks at the
        // report finds the item there.
        CheckItem item{isProblem, text, std::move(details)};
        m_report.sections.back().items.push_back(item);
        if (m_observer)
            m_observer->item(item);
    }

    SetupReport &m_report;
    CheckObserver *m_observer;
    const std::atomic<bool> *m_stop;
};

// A right tried with a statement that matches no row: the server checks the
// rights before it looks for rows, and changes nothing.
struct Probe {
    // The right as GRANT spells it; the names of the refused ones are joined into the text of the
    // statement offered.
    const char *right;
    std::string sql;
    // True for a statement that returns a result set, run with runQuery(); false for one run with
    // runStatement().
    bool query;
};

// Checks that the students table can be read and that its columns suit the copy's query, then
// counts the active students. Any failure of the first two ends the part, since the count reads
// the same table.
void checkSchool(Checker &check, const ConnectionSettings &settings)
{
    check.section(render(msg::kCheckSchoolTitle, {settings.name}));
    Connection school(settings);
    // The stop is looked at only after a successful opening; a failed one has already been
    // reported by open().
    if (!check.open(school) || check.stopped())
        return;
    const std::string who = check.account(school);
    if (check.stopped())
        return;
    try {
        // "limit 0" brings the column descriptions without a single row, which is all
        // bindingProblems() is given to compare with the query's fields.
        Result columns = school.runQuery("select * from alumnos limit 0");
        check.good(render(msg::kCheckStudentsTable));
        const std::unique_ptr<Query> qalumnos = makeQalumnos(school);
        const std::vector<std::string> problems = qalumnos->bindingProblems(columns);
        if (problems.empty())
            check.good(render(msg::kCheckColumnsGood));
        else if (problems.size() == 1)
            check.problem(render(msg::kCheckColumnWrong), problems);
        else
            check.problem(render(msg::kCheckColumnsWrong, {count(problems.size())}), problems);
    } catch (const DatabaseError &error) {
        if (isDenied(error))
            check.problem(render(msg::kCheckRightMissing,
                                 {settings.user, "SELECT", settings.database, "alumnos", render(msg::kCheckNeedCopy)}),
                          {grantStatement("SELECT", settings.database, "alumnos", who)});
        else if (error.code() == kNoSuchTable)
            check.problem(render(msg::kCheckStudentsTableMissing, {settings.database}));
        else
            check.problem(error.message());
        return;
    }
    if (check.stopped())
        return;
    try {
        // No active student is reported as a count of 0, not as a problem. A failure here is one
        // more problem but leaves the column findings standing.
        Result active = school.runQuery("select count(*) from alumnos where activo=1");
        const std::uint64_t n = active.fetch() && active.value(0) ? std::stoull(active.value(0)) : 0;
        check.good(n == 1 ? render(msg::kCheckActiveStudent) : render(msg::kCheckActiveStudents, {count(n)}));
    } catch (const DatabaseError &error) {
        check.problem(render(msg::kCheckActiveNotCounted, {error.message()}));
    }
}

// The prefixes of the WordPress sites in the database: those of every
// table pair PREFIXusers and PREFIXusermeta, but `own`.
std::vector<std::pair<std::string, std::string>> otherPrefixes(Connection &site, const std::string &own)
{
    // All names are collected first, because each users table must then be matched against the
    // whole list, whatever the order of the rows.
    std::vector<std::string> names;
    Result rows = site.runQuery("select TABLE_NAME from information_schema.TABLES where TABLE_SCHEMA = database() "
                                "and (TABLE_NAME like '%users' or TABLE_NAME like '%usermeta') order by TABLE_NAME");
    while (rows.fetch())
        if (rows.value(0))
            names.emplace_back(rows.value(0), rows.length(0));
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &name : names) {
        // 5 is the length of "users": "wp_users" gives the prefix "wp_", and a table called just
        // "users" gives an empty prefix. The usermeta names also in the list are passed over here.
        if (name.size() < 5 || !text::equalsIgnoringCase(std::string_view(name).substr(name.size() - 5), "users"))
            continue;
        const std::string prefix = name.substr(0, name.size() - 5);
        bool meta = false;
        // Many programs have a table ending in "users"; only one with a usermeta table of the same
        // prefix is taken for a WordPress site. This match ignores ASCII case, while the
        // comparison with `own` below is exact, so a prefix differing from it only in case is
        // still listed.
        for (const std::string &other : names)
            meta = meta || text::equalsIgnoringCase(other, prefix + "usermeta");
        if (meta && prefix != own)
            out.emplace_back(prefix, name);
    }
    return out;
}

// Goes from the users table to the rights, then to the role and the site's list of roles. Without
// a readable users table nothing after it is tried.
void checkSite(Checker &check, const Settings &settings)
{
    const ConnectionSettings &s = settings.dbkorvaden;
    check.section(render(msg::kCheckSiteTitle, {s.name}));
    Connection site(s);
    if (!check.open(site) || check.stopped())
        return;
    const std::string who = check.account(site);
    if (check.stopped())
        return;
    const SiteTables tables = siteTablesOf(site);
    try {
        Result users = site.runQuery("select count(*) from " + tables.users());
        const std::uint64_t n = users.fetch() && users.value(0) ? std::stoull(users.value(0)) : 0;
        check.good(n == 1 ? render(msg::kCheckUsersTableOne, {tables.users()})
                          : render(msg::kCheckUsersTable, {tables.users(), count(n)}));
    } catch (const DatabaseError &error) {
        if (isDenied(error)) {
            // Only SELECT has been tried at this point, but INSERT is named too: the part ends
            // here, so the probe for INSERT is never reached, and one statement can grant both.
            check.problem(render(msg::kCheckRightMissing,
                                 {s.user, "SELECT, INSERT", s.database, tables.users(), render(msg::kCheckNeedCopy)}),
                          {grantStatement("SELECT, INSERT", s.database, tables.users(), who)});
            return;
        }
        if (error.code() != kNoSuchTable) {
            check.problem(error.message());
            return;
        }
        check.problem(render(msg::kSiteTableMissing, {s.database, tables.users(), "",
                                                      "TablePrefix under [dbkorvaden] in the settings file",
                                                      tables.prefix}));
        // Prefixes found elsewhere in the database are a help for correcting TablePrefix, so they
        // are told as good items. If this search fails nothing is added, as the missing table is
        // already reported.
        try {
            for (const auto &[prefix, table] : otherPrefixes(site, tables.prefix))
                check.good(render(msg::kCheckOtherPrefix, {prefix, table}));
        } catch (const DatabaseError &) {
        }
        return;
    }
    if (check.stopped())
        return;

    // Each right the configured features need.
    const std::string &role = settings.copy.role;
    bool roleTablesReadable = true;
    // One table and one purpose it serves. The usermeta table can appear twice, for giving roles
    // and for taking them away, so that each missing right is reported with the feature that needs
    // it.
    struct Need {
        std::string table;
        std::string need;
        std::vector<Probe> probes;
    };
    // Selecting from dual with a false condition yields no row to insert, yet the server still
    // demands the INSERT right on the table. Reading and adding users is needed by every copy;
    // what follows depends on the settings.
    std::vector<Need> needs{{tables.users(), render(msg::kCheckNeedCopy),
                             {{"SELECT", "select 1 from " + tables.users() + " where 1=0", true},
                              {"INSERT", "insert into " + tables.users() + " (ID) select 0 from dual where 1=0", false}}}};
    if (!role.empty()) {
        needs.push_back({tables.userMeta(), render(msg::kCheckNeedRole),
                         {{"SELECT", "select 1 from " + tables.userMeta() + " where 1=0", true},
                          {"INSERT", "insert into " + tables.userMeta() + " (umeta_id) select 0 from dual where 1=0",
                           false}}});
        needs.push_back({tables.options(), render(msg::kCheckNeedRole),
                         {{"SELECT", "select 1 from " + tables.options() + " where 1=0", true}}});
    }
    // Changing and deleting roles is asked for only when a role is set and leavers lose it. With
    // Report the site is not written to for them, so missing rights there would be no obstacle.
    if (!role.empty() && settings.leavers.action == LeaverSettings::Action::RemoveRole)
        needs.push_back({tables.userMeta(), render(msg::kCheckNeedLeavers),
                         {{"UPDATE", "update " + tables.userMeta() + " set meta_value = meta_value where 1=0", false},
                          {"DELETE", "delete from " + tables.userMeta() + " where 1=0", false}}});
    bool all = true;
    for (const Need &n : needs) {
        // Refused rights of one need are gathered into one problem: with both refused it becomes
        // "SELECT, INSERT", which serves the message and the GRANT alike.
        std::string lacking;
        for (const Probe &p : n.probes) {
            try {
                if (p.query)
                    site.runQuery(p.sql);
                else
                    site.runStatement(p.sql);
            } catch (const DatabaseError &error) {
                if (!isDenied(error))
                    continue;   // a missing table is told above
                lacking += (lacking.empty() ? "" : ", ") + std::string(p.right);
            }
        }
        if (lacking.empty())
            continue;
        all = false;
        // Only a right missing for giving the role rules out the look at the role below. One
        // missing for the leavers alone does not, since that look can still be made.
        if (n.need == render(msg::kCheckNeedRole))
            roleTablesReadable = false;
        check.problem(render(msg::kCheckRightMissing, {s.user, lacking, s.database, n.table, n.need}),
                      {grantStatement(lacking, s.database, n.table, who)});
    }
    if (all)
        check.good(render(msg::kCheckRightsGood, {s.user}));
    if (check.stopped())
        return;

    // The role, with the engines it needs: the same look at the site as a
    // copy's start, which would only name again a right found missing above.
    if (!roleTablesReadable)
        return;
    try {
        // The qualified name selects the function declared directly in korvaden, not the one of
        // the same name in this unnamed namespace.
        const SiteCheck found = korvaden::checkSite(site, role);
        if (found.role)
            check.good(render(msg::kCheckRole, {found.role->key, std::to_string(found.role->level)}));
        else
            check.good(render(msg::kCheckNoRole));
    } catch (const Error &error) {
        check.problem(error.message());
    }
    // The site's roles, for choosing one.
    try {
        Result option = site.runQuery("select option_value from " + tables.options() + " where option_name='"
                                      + tables.rolesOption() + "'");
        if (option.fetch() && option.value(0)) {
            // WordPress keeps its roles as one serialized PHP array whose top-level keys are the
            // role keys. They go to siteRoles one by one for the caller, and joined with commas
            // into a single line for the reader.
            const phpserial::Value roles = phpserial::parse(std::string_view(option.value(0), option.length(0)));
            std::string keys;
            for (const phpserial::Entry &e : roles.entries) {
                check.report().siteRoles.push_back(e.key.keyText());
                keys += (keys.empty() ? "" : ", ") + e.key.keyText();
            }
            if (!keys.empty())
                check.good(render(msg::kCheckSiteRoles, {keys}));
        }
    } catch (const Error &) {
        // Told above when a role needs them.
    }
}

}  // namespace

// Counts the items marked as problems across all sections; an item with several details still
// counts once.
std::size_t SetupReport::problems() const
{
    std::size_t n = 0;
    for (const CheckSection &s : sections)
        for (const CheckItem &i : s.items)
            n += i.problem ? 1 : 0;
    return n;
}

std::string SetupReport::verdict() const
{
    // Comes before the count: a run stopped early may have found no problem yet, and must not be
    // called ready for that.
    if (cancelled)
        return render(msg::kCheckCancelled);
    const std::size_t n = problems();
    if (n == 0 && ready())
        return render(msg::kCheckReady);
    return n == 1 ? render(msg::kCheckNotReadyOne) : render(msg::kCheckNotReady, {count(n)});
}

// Titles stand at the margin. Items are marked "! " or indented by two blanks, so their texts line
// up; details are indented by four. The verdict is the last line.
std::vector<std::string> SetupReport::lines() const
{
    std::vector<std::string> out;
    for (const CheckSection &s : sections) {
        out.push_back(s.title);
        for (const CheckItem &i : s.items) {
            out.push_back((i.problem ? "! " : "  ") + i.text);
            for (const std::string &d : i.details)
                out.push_back("    " + d);
        }
    }
    out.push_back(verdict());
    return out;
}

// Builds the statement as text to be shown beside a problem; nothing here runs it. `rights` is put
// in as it is, so it must already be a list such as "SELECT, INSERT". The account is expected
// unquoted, as current_user() gives it.
std::string grantStatement(const std::string &rights, const std::string &database, const std::string &table,
                           const std::string &account)
{
    // Inside backticks a backtick is written twice: a`b becomes `a``b`.
    const auto name = [](const std::string &n) {
        std::string out = "`";
        for (const char c : n)
            out += c == '`' ? std::string("``") : std::string(1, c);
        return out + "`";
    };
    // The same for quotes in the account's two halves: o'neil becomes 'o''neil'.
    const auto literal = [](const std::string &t) {
        std::string out = "'";
        for (const char c : t)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    // The last "@" divides the account, since a user name may hold one itself: "a@b@%" gives the
    // user "a@b" and the host "%". Without any "@" the whole text is the user and the host is "%".
    const std::size_t at = account.rfind('@');
    const std::string user = at == std::string::npos ? account : account.substr(0, at);
    const std::string host = at == std::string::npos ? std::string("%") : account.substr(at + 1);
    return "GRANT " + rights + " ON " + name(database) + "." + name(table) + " TO " + literal(user) + "@"
           + literal(host) + ";";
}

// Takes the word after IDENTIFIED VIA or IDENTIFIED WITH, with or without an opening quote:
// "IDENTIFIED VIA ed25519" gives "ed25519". The older form BY PASSWORD names no method and stands
// for mysql_native_password. Any other line gives an empty text, and account() goes on to the next
// one.
std::string loginMethodOf(const std::string &grantsLine)
{
    static const std::regex via(R"(IDENTIFIED (?:VIA|WITH) `?'?(\w+))", std::regex::icase);
    static const std::regex password(R"(IDENTIFIED BY PASSWORD)", std::regex::icase);
    std::smatch m;
    if (std::regex_search(grantsLine, m, via))
        return m[1].str();
    if (std::regex_search(grantsLine, password))
        return "mysql_native_password";
    return {};
}

// Trouble on the school's side does not keep the site from being checked; only a stop does. One
// that is already set on entry gives a report without sections.
SetupReport checkSetup(const Settings &settings, CheckObserver *observer, const std::atomic<bool> *stop)
{
    SetupReport report;
    Checker check(report, observer, stop);
    if (!check.stopped())
        checkSchool(check, settings.dbplova);
    if (!check.stopped())
        checkSite(check, settings);
    // Called for its effect on the report: a stop that arrived during the last steps is recorded,
    // so that the verdict says cancelled.
    check.stopped();
    return report;
}

}  // namespace korvaden
