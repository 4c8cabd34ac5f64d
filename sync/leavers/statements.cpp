#include "sync/leavers/statements.h"

#include "db/connection.h"
#include "sync/site/phpserial.h"
#include "sync/updates/written.h"

namespace korvaden {

LeaverStatements::LeaverStatements(Connection &site) : m_site(site), m_tables(siteTablesOf(site)) {}

std::string LeaverStatements::quoted(std::string_view text)
{
    return "'" + m_site.escape(text) + "'";
}

std::string LeaverStatements::marked(bool written) const
{
    const SiteTables &t = m_tables;
    return "select u.ID, u.user_login, u.user_email, u.display_name, m.meta_value, c.meta_value, "
           "r.meta_value" + std::string(written ? ", u.user_nicename" : "") + " from " + t.userMeta()
           + " m join " + t.users() + " u on u.ID = m.user_id "
           "left join " + t.userMeta() + " c on c.user_id = m.user_id and c.meta_key = '"
           + t.capabilitiesKey() + "' left join " + t.userMeta() + " r on r.user_id = m.user_id and "
           "r.meta_key = '" + std::string(kRemovedKey) + "' where m.meta_key = '" + std::string(kMarkerKey)
           + "' order by u.ID";
}

std::string LeaverStatements::written() const
{
    // A query of its own, not one more join of marked(): a server whose
    // statistics of the user meta table are stale (right after many users
    // were added) may join a third row of it to the marked users by a
    // scan of every record per user, which at 10,000 users takes seconds.
    // One table read by its key cannot go that way.
    return "select user_id, meta_value from " + m_tables.userMeta() + " where meta_key = '"
           + std::string(kWrittenKey) + "' order by user_id, umeta_id";
}

std::string LeaverStatements::adoptable(const SiteRole &role, bool adopting, bool written)
{
    const SiteTables &t = m_tables;
    // The column's collation compares without regard to case: the
    // decisions compare the capabilities read as bytes. Only --adopt takes
    // the users that already hold the role; without it the users without
    // any capabilities row are told, and only they are read (on a site of
    // many users made before the marker, the others would cross the link
    // at every run for nothing).
    const std::string which = adopting ? "(c.meta_value is null or c.meta_value = " + quoted(role.capabilities) + ")"
                                       : std::string("c.meta_value is null");
    return "select u.ID, u.user_login, c.meta_value"
           + std::string(written ? ", u.user_email, u.display_name, u.user_nicename" : "") + " from " + t.users()
           + " u left join " + t.userMeta() + " c on c.user_id = u.ID and c.meta_key = '" + t.capabilitiesKey()
           + "' where " + which + " and not exists (select 1 from " + t.userMeta()
           + " m where m.user_id = u.ID and m.meta_key = '" + std::string(kMarkerKey) + "') order by u.ID";
}

WriteUnit LeaverStatements::unit(const LeaverChange &change, const LeaverEntry &e, const std::string &removedAt)
{
    const SiteTables &t = m_tables;
    const std::string id = std::to_string(e.id);
    switch (change.kind) {
    case LeaverChange::Kind::Adopt:
        // The marker, only while the capabilities are still the role's,
        // byte for byte (the column's collation would take SUBSCRIBER too).
        return WriteUnit{{"insert into " + t.userMeta() + " (user_id,meta_key,meta_value) select user_id,'"
                          + std::string(kMarkerKey) + "'," + quoted(e.role) + " from " + t.userMeta()
                          + " where user_id = " + id + " and meta_key = '" + t.capabilitiesKey()
                          + "' and binary meta_value = " + quoted(change.role->capabilities) + " limit 1"}};
    case LeaverChange::Kind::AdoptGivingRole: {
        // The rows a copy with the role writes, while the user still has no
        // capabilities row at all: the role, its level and a nickname where
        // it has none, the marker. Inserts only, as the copy's own rows: a
        // copy with a role may not need to update anything.
        const auto missing = [&](const std::string &key) {
            return "not exists (select 1 from " + t.userMeta() + " x where x.user_id = " + id + " and x.meta_key = '"
                   + key + "')";
        };
        const std::string insert = "insert into " + t.userMeta() + " (user_id,meta_key,meta_value) select ";
        return WriteUnit{{
            insert + "ID,'" + t.capabilitiesKey() + "'," + quoted(change.role->capabilities) + " from " + t.users()
                + " where ID = " + id + " and " + missing(t.capabilitiesKey()),
            insert + id + ",'" + t.userLevelKey() + "','" + std::to_string(change.role->level)
                + "' from dual where @korvaden_changed > 0 and " + missing(t.userLevelKey()),
            insert + id + ",'nickname'," + quoted(e.login) + " from dual where @korvaden_changed > 0 and "
                + missing("nickname"),
            insert + id + ",'" + std::string(kMarkerKey) + "'," + quoted(e.role)
                + " from dual where @korvaden_changed > 0",
        }};
    }
    case LeaverChange::Kind::Remove:
        // What WordPress's set_role('') does, while the capabilities are
        // still what the copy wrote: no capabilities, level 0, the user's
        // sessions ended; then the removal's record.
        return WriteUnit{{
            "update " + t.userMeta() + " set meta_value = '" + std::string(kNoCapabilities)
                + "' where user_id = " + id + " and meta_key = '" + t.capabilitiesKey()
                + "' and binary meta_value = " + quoted(phpserial::serializeFlag(e.role)),
            "update " + t.userMeta() + " set meta_value = '0' where user_id = " + id + " and meta_key = '"
                + t.userLevelKey() + "' and @korvaden_changed > 0",
            "delete from " + t.userMeta() + " where user_id = " + id
                + " and meta_key = 'session_tokens' and @korvaden_changed > 0",
            "insert into " + t.userMeta() + " (user_id,meta_key,meta_value) select " + id + ",'"
                + std::string(kRemovedKey) + "','" + removedAt + "' from dual where @korvaden_changed > 0",
        }};
    case LeaverChange::Kind::GiveBack:
        // The role as the site defines it now, while the capabilities are
        // still a removal's; the record goes.
        return WriteUnit{{
            "update " + t.userMeta() + " set meta_value = " + quoted(change.role->capabilities)
                + " where user_id = " + id + " and meta_key = '" + t.capabilitiesKey()
                + "' and binary meta_value = '" + std::string(kNoCapabilities) + "'",
            "update " + t.userMeta() + " set meta_value = '" + std::to_string(change.role->level)
                + "' where user_id = " + id + " and meta_key = '" + t.userLevelKey()
                + "' and @korvaden_changed > 0",
            "delete from " + t.userMeta() + " where user_id = " + id + " and meta_key = '"
                + std::string(kRemovedKey) + "' and @korvaden_changed > 0",
        }};
    }
    return {};
}

}  // namespace korvaden
