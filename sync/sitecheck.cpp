#include "sitecheck.h"

#include "syncmessages.h"

#include "connection.h"
#include "phpserial.h"
#include "text.h"

#include <algorithm>
#include <map>

namespace {

constexpr std::string_view kUsersTable = "SBLbUAz9_users";
constexpr std::string_view kUserMetaTable = "SBLbUAz9_usermeta";
constexpr std::string_view kRolesOption = "SBLbUAz9_user_roles";
constexpr std::string_view kOptionsTable = "SBLbUAz9_options";
constexpr std::string_view kRoleSetting = "Role under [copy] in the settings file";

// A table as the site's catalogue shows it: its engine and whether that
// engine has transactions. A table the site's user cannot see is not found.
struct TableEngine {
    bool found = false;
    std::string engine;
    bool transactions = false;
};

// One query for both tables. The catalogue's names compare without regard
// to case; a server with lower_case_table_names may show them lower case.
std::map<std::string, TableEngine> tableEngines(Connection &site)
{
    std::map<std::string, TableEngine> out{{std::string(kUsersTable), {}},
                                           {std::string(kUserMetaTable), {}}};
    Result rows = site.runQuery(
        "select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS from information_schema.TABLES t "
        "left join information_schema.ENGINES e on e.ENGINE = t.ENGINE "
        "where t.TABLE_SCHEMA = database() and t.TABLE_NAME in ('SBLbUAz9_users','SBLbUAz9_usermeta')");
    while (rows.fetch()) {
        const std::string name = rows.value(0) ? rows.value(0) : "";
        for (auto &[table, found] : out) {
            if (!text::equalsIgnoringCase(name, table))
                continue;
            found.found = true;
            found.engine = rows.value(1) ? rows.value(1) : "";
            found.transactions = rows.value(2) && std::string_view(rows.value(2)) == "YES";
        }
    }
    return out;
}

[[noreturn]] void unreadable(const std::string &why)
{
    throw SiteCheckError(render(msg::kRolesUnreadable, {kRolesOption, kOptionsTable, why}));
}

}  // namespace

void SiteCheck::applyTo(CopyOptions &options) const
{
    options.role = role ? &*role : nullptr;
    options.transactions = transactions;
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

SiteRole siteRoleFrom(std::string_view serializedRoles, const std::string &key)
{
    phpserial::Value roles;
    try {
        roles = phpserial::parse(serializedRoles);
    } catch (const phpserial::SerializedDataError &error) {
        unreadable(error.message());
    }
    if (roles.kind != phpserial::Value::Kind::Array)
        unreadable(render(msg::kRolesNotAList));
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
        unreadable(render(msg::kRoleWithoutCapabilities, {key}));
    std::vector<std::string> names;
    for (const phpserial::Entry &e : capabilities->entries)
        names.push_back(e.key.keyText());
    return SiteRole{key, userLevelOf(names), phpserial::serializeFlag(key)};
}

SiteCheck checkSite(Connection &site, const std::string &roleKey)
{
    SiteCheck out;
    const std::map<std::string, TableEngine> engines = tableEngines(site);
    // A users table that is not found is taken to have no transactions:
    // the copy then writes as it always did, and its first look-up reports
    // the missing table.
    out.transactions = engines.at(std::string(kUsersTable)).transactions;
    if (roleKey.empty())
        return out;

    // A user row and its meta rows are written in one transaction: both
    // tables must be able to roll back, or a stopped copy could leave a
    // student half written.
    for (const std::string_view table : {kUsersTable, kUserMetaTable}) {
        const TableEngine &t = engines.at(std::string(table));
        if (!t.found)
            throw SiteCheckError(render(msg::kSiteTableMissing, {site.settings().database, table,
                                                                 kRoleSetting, kUsersTable,
                                                                 kUserMetaTable}));
        if (!t.transactions)
            throw SiteCheckError(render(msg::kSiteTableWithoutTransactions,
                                        {table, t.engine.empty() ? std::string("(none)") : t.engine,
                                         kRoleSetting, kUsersTable, kUserMetaTable}));
    }

    Result option = site.runQuery("select option_value from SBLbUAz9_options where "
                                  "option_name='SBLbUAz9_user_roles'");
    if (!option.fetch())
        throw SiteCheckError(
            render(msg::kNoRolesOption, {kRolesOption, kOptionsTable, roleKey, kRoleSetting}));
    if (!option.value(0))
        unreadable(render(msg::kRolesNull));
    out.role = siteRoleFrom(std::string_view(option.value(0), option.length(0)), roleKey);
    return out;
}

std::string writeModeText(const CopyOptions &options)
{
    return (options.role ? "role " + options.role->key : std::string("no role")) + ", "
           + (options.transactions ? "in transactions" : "one insert at a time");
}
