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
    // The columns and the record in one statement: both or neither.
    std::string set;
    for (const auto &[field, value] : change.set) {
        set += "u." + std::string(columnOf(field)) + " = " + quoted(value) + ", ";
        // An e-mail changed ends a password reset mailed to the old one,
        // as WordPress's wp_update_user() does.
        if (field == UpdateField::Email)
            set += "u.user_activation_key = '', ";
    }
    return WriteUnit{{"update " + t.users() + " u join " + t.userMeta() + " w on w.user_id = u.ID and w.meta_key = '"
                      + std::string(kWrittenKey) + "' set " + set + "w.meta_value = " + quoted(change.writtenAfter)
                      + " where u.ID = " + id + " and " + exactly("w.meta_value", *change.writtenBefore)
                      + conditions}};
}

}  // namespace korvaden
