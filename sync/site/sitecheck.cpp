#include "sync/site/sitecheck.h"

#include "sync/syncmessages.h"

#include "db/connection.h"
#include "db/pipeline.h"
#include "db/text.h"
#include "sync/site/phpserial.h"
#include "sync/site/sitetables.h"

#include <mysqld_error.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace korvaden {

namespace {

constexpr std::string_view kRoleSetting = "Role under [copy] in the settings file";
constexpr std::string_view kPrefixSetting = "TablePrefix under [dbkorvaden] in the settings file";

// A table as the site's catalogue shows it: its engine and whether that
// engine has transactions. A table the site's user cannot see is not found.
struct TableEngine {
    bool found = false;
    std::string engine;
    bool transactions = false;
    std::uint64_t maxAllowedPacket = 0;   // the session's, on every row alike
};

// One query for both tables. The catalogue's names compare without regard
// to case, but a server that keeps names as given (lower_case_table_names
// = 0) tells wp_users from WP_users: there only the exact name is the
// table a statement reaches, and only it is taken. A server with
// lower_case_table_names 1 or 2 compares them without regard to case, and
// may show them lower case. The prefix holds only letters, digits and
// underscores (see SiteTables).
std::string tableEnginesQuery(const SiteTables &tables)
{
    return "select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS, @@max_allowed_packet from information_schema.TABLES t "
           "left join information_schema.ENGINES e on e.ENGINE = t.ENGINE "
           "where t.TABLE_SCHEMA = database() and t.TABLE_NAME in ('"
           + tables.usersName() + "','" + tables.userMetaName() + "') and (@@lower_case_table_names <> 0 or "
           "binary t.TABLE_NAME in ('" + tables.usersName() + "','" + tables.userMetaName() + "'))";
}

std::map<std::string, TableEngine> tableEngines(Result &rows, const SiteTables &tables)
{
    std::map<std::string, TableEngine> out{{tables.usersName(), {}}, {tables.userMetaName(), {}}};
    while (rows.fetch()) {
        const std::string name = rows.value(0) ? rows.value(0) : "";
        for (auto &[table, found] : out) {
            if (!text::equalsIgnoringCase(name, table))
                continue;
            found.found = true;
            found.engine = rows.value(1) ? rows.value(1) : "";
            found.transactions = rows.value(2) && std::string_view(rows.value(2)) == "YES";
            found.maxAllowedPacket = rows.value(3) ? std::strtoull(rows.value(3), nullptr, 10) : 0;
        }
    }
    return out;
}

// The site's database has no table `table`: most often the table prefix
// is not the site's. `need` says why the table is needed, when not plain.
[[noreturn]] void missingTable(const Connection &site, const SiteTables &tables, const std::string &table,
                               const std::string &need)
{
    throw SiteCheckError(render(msg::kSiteTableMissing,
                                {site.settings().database, table, need, kPrefixSetting, tables.prefix}));
}

// The server refused a statement for the rights of the site's user.
bool isDenied(const DatabaseError &error)
{
    return error.code() == ER_TABLEACCESS_DENIED_ERROR || error.code() == ER_COLUMNACCESS_DENIED_ERROR;
}

// A table the role needs that the catalogue does not show the site's user:
// a user without any right on a table does not see it there. Statements
// that change nothing tell a table that is not there (the prefix) from one
// the user may not touch, and which of `rights` it lacks; `grant` is the
// GRANT's list of them.
[[noreturn]] void unseenTable(Connection &site, const SiteTables &tables, const std::string &table,
                              const std::string &need, std::string_view rights, std::string_view grant)
{
    std::string lacking;
    const std::string name = table == tables.userMetaName() ? tables.userMeta() : tables.options();
    for (const auto &[right, sql] :
         {std::pair<std::string_view, std::string>{"SELECT", "select 1 from " + name + " where 1=0"},
          {"INSERT", "insert into " + name + " (" + (table == tables.userMetaName() ? "user_id" : "option_name")
                         + ") select 0 from dual where 1=0"}}) {
        if (grant.find(right) == std::string_view::npos)
            continue;
        try {
            if (right == "SELECT")
                site.runQuery(sql);
            else
                site.runStatement(sql);
        } catch (const DatabaseError &error) {
            if (error.code() == ER_NO_SUCH_TABLE)
                missingTable(site, tables, table, need);
            if (!isDenied(error))
                throw;
            lacking += (lacking.empty() ? "" : ", ") + std::string(right);
        }
    }
    if (lacking.empty())
        missingTable(site, tables, table, need);
    throw SiteCheckError(render(msg::kSiteRoleRightsMissing,
                                {kRoleSetting, rights, table, lacking, grant, site.settings().database}));
}

[[noreturn]] void unreadable(const SiteTables &tables, const std::string &why)
{
    throw SiteCheckError(render(msg::kRolesUnreadable, {tables.rolesOption(), tables.optionsName(), why}));
}

}  // namespace

void SiteCheck::applyTo(CopyOptions &options) const
{
    options.role = role ? &*role : nullptr;
    options.transactions = transactions;
    options.maxAllowedPacket = maxAllowedPacket;
    options.userMeta = userMeta;
    options.recordWritten = recordWritten && role;
}

int userLevelOf(const std::vector<std::string> &capabilityNames)
{
    // WordPress's WP_User::level_reduction: preg_match('/^level_(10|[0-9])$/i')
    // over the names, granted or denied alike. Its "$" also matches before
    // a final line break, so "level_3\n" counts as level 3 there too.
    int level = 0;
    for (std::string_view name : capabilityNames) {
        if (name.ends_with('\n'))
            name.remove_suffix(1);
        if (name.size() < 7 || !text::equalsIgnoringCase(name.substr(0, 6), "level_"))
            continue;
        const std::string_view n = name.substr(6);
        if (n == "10")
            level = std::max(level, 10);
        else if (n.size() == 1 && n[0] >= '0' && n[0] <= '9')
            level = std::max(level, n[0] - '0');
    }
    return level;
}

SiteRole siteRoleFrom(std::string_view serializedRoles, const std::string &key, const SiteTables &tables)
{
    phpserial::Value roles;
    try {
        roles = phpserial::parse(serializedRoles);
    } catch (const phpserial::SerializedDataError &error) {
        unreadable(tables, error.message());
    }
    if (roles.kind != phpserial::Value::Kind::Array)
        unreadable(tables, render(msg::kRolesNotAList));
    const phpserial::Value *role = roles.find(key);
    if (!role) {
        std::string keys;
        for (const phpserial::Entry &e : roles.entries)
            keys += (keys.empty() ? "" : ", ") + e.key.keyText();
        throw SiteCheckError(keys.empty() ? render(msg::kNoSuchRole, {key, kRoleSetting})
                                          : render(msg::kNoSuchRoleAmong, {key, kRoleSetting, keys}));
    }
    // WordPress makes a role from role['capabilities'], an array of
    // capability name => granted.
    const phpserial::Value *capabilities =
        role->kind == phpserial::Value::Kind::Array ? role->find("capabilities") : nullptr;
    if (!capabilities || capabilities->kind != phpserial::Value::Kind::Array)
        unreadable(tables, render(msg::kRoleWithoutCapabilities, {key}));
    std::vector<std::string> names;
    for (const phpserial::Entry &e : capabilities->entries)
        names.push_back(e.key.keyText());
    return SiteRole{key, userLevelOf(names), phpserial::serializeFlag(key)};
}

SiteCheck checkSite(Connection &site, const std::string &roleKey)
{
    SiteCheck out;
    const SiteTables tables = siteTablesOf(site);
    // In one flight: the catalogue's look at both tables (their engines,
    // and the session's max_allowed_packet beside them), and whether the
    // site's user may read the user meta table, which the copy asks about
    // meta rows left at a student's id.
    Pipeline ask(site);
    ask.sendQuery(tableEnginesQuery(tables));
    ask.sendQuery("select 1 from " + tables.userMeta() + " limit 0");
    Result found = ask.readQuery();
    const std::map<std::string, TableEngine> engines = tableEngines(found, tables);
    bool metaReadable = true;
    try {
        ask.readQuery();
    } catch (const DatabaseError &) {
        if (site.isLost())
            throw;
        metaReadable = false;
    }
    // Without the users table there is nothing to copy into: a wrong table
    // prefix, or a multisite network's sub-site, whose users are the
    // network's.
    const TableEngine &users = engines.at(tables.usersName());
    if (!users.found)
        missingTable(site, tables, tables.usersName(), "");
    out.transactions = users.transactions;
    out.maxAllowedPacket = users.maxAllowedPacket;
    out.userMeta = engines.at(tables.userMetaName()).found && metaReadable;
    if (roleKey.empty())
        return out;

    const std::string roleNeeds = render(msg::kSiteTableRoleNeeds,
                                         {kRoleSetting, tables.usersName(), tables.userMetaName(),
                                          tables.optionsName()});
    // A user row and its meta rows are written in one transaction: both
    // tables must be able to roll back, or a stopped copy could leave a
    // student half written.
    for (const std::string &table : {tables.usersName(), tables.userMetaName()}) {
        const TableEngine &t = engines.at(table);
        if (!t.found)
            unseenTable(site, tables, table, roleNeeds, "SELECT and INSERT", "SELECT, INSERT");
        if (!t.transactions)
            throw SiteCheckError(render(msg::kSiteTableWithoutTransactions,
                                        {table, t.engine.empty() ? std::string("(none)") : t.engine,
                                         kRoleSetting, tables.usersName(), tables.userMetaName()}));
    }

    // The options table is not in the catalogue query above (which stays
    // the same with a role and without): its absence is the server's
    // answer to the roles query.
    Result option;
    try {
        option = site.runQuery("select option_value from " + tables.options() + " where option_name='"
                               + tables.rolesOption() + "'");
    } catch (const DatabaseError &error) {
        if (isDenied(error))
            unseenTable(site, tables, tables.optionsName(), roleNeeds, "SELECT", "SELECT");
        if (error.code() != ER_NO_SUCH_TABLE)
            throw;
        missingTable(site, tables, tables.optionsName(), roleNeeds);
    }
    if (!option.fetch())
        throw SiteCheckError(
            render(msg::kNoRolesOption, {tables.rolesOption(), tables.optionsName(), roleKey, kRoleSetting}));
    if (!option.value(0))
        unreadable(tables, render(msg::kRolesNull));
    out.roles.assign(option.value(0), option.length(0));
    out.role = siteRoleFrom(out.roles, roleKey, tables);
    return out;
}

std::string writeModeText(const CopyOptions &options)
{
    return (options.role ? "role " + options.role->key : std::string("no role")) + ", "
           + (options.transactions ? "in transactions" : "one insert at a time");
}

}  // namespace korvaden
