#include "sync/updates/statements.h"

#include "db/connection.h"

namespace korvaden {

UpdateStatements::UpdateStatements(Connection &site) : m_site(site), m_tables(siteTablesOf(site)) {}

std::string UpdateStatements::quoted(std::string_view text)
{
    return "'" + m_site.escape(text) + "'";
}

std::string UpdateStatements::exactly(const std::string &column, std::string_view text)
{
    return "cast(convert(" + column + " using utf8mb4) as binary) = cast(" + quoted(text) + " as binary)";
}

std::string UpdateStatements::emailsTaken(const std::vector<NewEmail> &emails)
{
    // Each e-mail a literal compared with the column: the column's
    // collation decides.
    std::string flags, list;
    for (const NewEmail &e : emails) {
        const std::string q = quoted(e.email);
        flags += ", user_email = " + q;
        list += (list.empty() ? "" : ",") + q;
    }
    return "select ID" + flags + " from " + m_tables.users() + " where user_email in (" + list + ")";
}

WriteUnit UpdateStatements::unit(const UpdateChange &change)
{
    const SiteTables &t = m_tables;
    const std::string id = std::to_string(change.id);
    std::string conditions;
    for (const auto &[field, value] : change.site)
        conditions += " and " + exactly("u." + std::string(columnOf(field)), value);
    if (!change.writtenBefore) {
        // No record yet (--adopt): the row, while the user's columns are
        // still what was read and no other record has come.
        return WriteUnit{{"insert into " + t.userMeta() + " (user_id,meta_key,meta_value) select u.ID,'"
                          + std::string(kWrittenKey) + "'," + quoted(change.writtenAfter) + " from " + t.users()
                          + " u where u.ID = " + id + conditions + " and not exists (select 1 from " + t.userMeta()
                          + " w where w.user_id = " + id + " and w.meta_key = '" + std::string(kWrittenKey)
                          + "')"}};
    }
    const std::string record = "w.user_id = " + id + " and w.meta_key = '" + std::string(kWrittenKey) + "'";
    if (change.set.empty()) {
        // The record alone (--adopt), while it and the user's columns are
        // still what was read.
        return WriteUnit{{"update " + t.userMeta() + " w set w.meta_value = " + quoted(change.writtenAfter)
                          + " where " + record + " and " + exactly("w.meta_value", *change.writtenBefore)
                          + " and exists (select 1 from " + t.users() + " u where u.ID = " + id + conditions + ")"}};
    }
    // The columns, while they are still what was read, which is what the
    // copy recorded (the decisions change no other); then the record of
    // what was just written, only where they changed, whatever became of
    // it meanwhile: it always ends up saying what the columns hold. Two
    // single-table statements in the unit's savepoint: a multi-table
    // UPDATE of both rows costs the server about twice as much, and a
    // condition on the record in the first statement as much again.
    std::string set;
    for (const auto &[field, value] : change.set) {
        set += std::string(set.empty() ? "" : ", ") + "u." + std::string(columnOf(field)) + " = " + quoted(value);
        // An e-mail changed ends a password reset mailed to the old one,
        // as WordPress's wp_update_user() does.
        if (field == UpdateField::Email)
            set += ", u.user_activation_key = ''";
    }
    return WriteUnit{{"update " + t.users() + " u set " + set + " where u.ID = " + id + conditions,
                      "update " + t.userMeta() + " w set w.meta_value = " + quoted(change.writtenAfter) + " where "
                          + record + " and @korvaden_changed > 0"}};
}

}  // namespace korvaden
