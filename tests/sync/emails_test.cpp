// The students whose e-mail keeps them from setting a password themselves
// or sends their mails to another's inbox: without one, or sharing one with
// another student being added or, in a preview, with a site user, as the
// site's column compares e-mails.
#include "schema.h"
#include "sync/run/emails.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

SiteUser user(int id, const std::string &email)
{
    SiteUser u;
    u.id = id;
    u.login = std::to_string(id) + "S";
    u.email = email;
    return u;
}

}  // namespace

TEST(EmailNotesAmong, NamesThoseWithoutAndThoseSharingButForTheCaseOfLetters)
{
    const std::vector<SiteUser> users{user(7, "ana@example.org"), user(3, ""), user(9, "Ana@Example.ORG"),
                                      user(4, "luis@example.org"), user(5, ""), user(8, "ANA@example.org")};
    const EmailNotes notes = emailNotesAmong(users);
    EXPECT_EQ(notes.without, (std::vector<int>{3, 5}));
    EXPECT_EQ(notes.shared, (std::vector<int>{7, 9, 8}));
    EXPECT_TRUE(emailNotesAmong({user(1, "a@x.org"), user(2, "b@x.org")}).shared.empty());
}

// The site's users decide by their column's collation: the default one
// takes neither case nor accents into account, a binary one both; other
// students being added are compared without regard to case in either. The
// e-mails are asked in batches, read-only, and any batch size finds the same.
TEST(EmailNotesOnSite, ComparesWithTheSiteUsersByTheColumnsCollation)
{
    TestServer &server = TestServer::instance();
    struct Case {
        const char *collation;
        std::vector<int> shared;
    };
    const std::vector<SiteUser> users{user(1, "ana@example.org"), user(2, "josé@example.org"), user(3, ""),
                                      user(4, "p@example.org"),   user(5, "P@example.org"),
                                      user(6, "solo@example.org"), user(7, "o'hara@example.org")};
    for (const Case &c : {Case{"utf8mb4_unicode_ci", {1, 2, 4, 5, 7}}, Case{"utf8mb4_bin", {4, 5, 7}}}) {
        SCOPED_TRACE(c.collation);
        server.resetDatabases();
        server.exec(siteUsersTable());
        server.exec(std::string("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_email varchar(100) COLLATE ")
                    + c.collation + " NOT NULL DEFAULT ''");
        server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_email) VALUES "
                    "(100, 'a', 'Ana@Example.org'), (101, 'b', 'jose@example.org'), "
                    "(102, 'c', 'o''hara@example.org')");
        Connection site(server.dbkorvaden());
        site.open();
        for (const std::size_t batch : {std::size_t{500}, std::size_t{2}}) {
            SCOPED_TRACE(batch);
            const std::int64_t mark = server.mark();
            const EmailNotes notes = emailNotesOnSite(site, SiteTables{}, users, batch);
            EXPECT_EQ(notes.without, (std::vector<int>{3}));
            EXPECT_EQ(notes.shared, c.shared);
            // One query per batch of distinct e-mails, none of them a write.
            const std::vector<std::string> queries = server.queriesSince(mark);
            EXPECT_EQ(queries.size(), (6 + batch - 1) / batch);
            for (const std::string &q : queries)
                EXPECT_TRUE(q.starts_with("select sum(user_email=")) << q;
        }
    }
}
