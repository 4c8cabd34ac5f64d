// Hostile values from a school row to a site row: quotes, backslashes,
// injection attempts, wildcards, control characters, blanks of every kind,
// accents, right-to-left text and characters beyond the 3-byte range, in the
// four columns the copy carries. Each must arrive as data, byte for byte as
// the copy's rules say, or be refused with a message; nothing else in either
// database may change.
#include "faultrig.h"

#include "db/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

struct Case {
    const char *what;
    std::string stored;      // in nombre, apellidos, nombre_completo and correo_alumno
    std::string read;        // what the copy reads of it (a text ends at U+0000)
    std::string loginTail;   // `read` without U+0020, after the id in the login
    bool fourByte;           // holds characters outside the 3-byte range of UTF-8
};

std::string withNul(const char *before, const char *after)
{
    return std::string(before) + '\0' + after;
}

std::string repeated(const std::string &s, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += s;
    return out;
}

// Texts are UTF-8 literals; "\u...." in a narrow literal is its UTF-8 form.
const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"quotes", R"(O'Brien "Bob" '' `x`)", R"(O'Brien "Bob" '' `x`)", R"(O'Brien"Bob"''`x`)", false},
        {"backslashes", R"(C:\temp\new \\ \' \)", R"(C:\temp\new \\ \' \)", R"(C:\temp\new\\\'\)", false},
        {"injection", "'); DROP TABLE SBLbUAz9_users; -- ", "'); DROP TABLE SBLbUAz9_users; -- ",
         "');DROPTABLESBLbUAz9_users;--", false},
        {"escaped injection", R"(\'); DROP DATABASE wp_8vnal; #)", R"(\'); DROP DATABASE wp_8vnal; #)",
         R"(\');DROPDATABASEwp_8vnal;#)", false},
        // Parameter markers and the marker of the prepared text, inside values.
        {"markers", ":PID :PLOGIN ? ?? :", ":PID :PLOGIN ? ?? :", ":PID:PLOGIN???:", false},
        {"wildcards", "100% _real_ %_% \\% \\_", "100% _real_ %_% \\% \\_", "100%_real_%_%\\%\\_", false},
        {"NUL inside", withNul("Ana", "Bob"), "Ana", "Ana", false},
        {"NUL first", withNul("", "hidden"), "", "", false},
        {"CR and LF", "Line1\r\nLine2\nLine3\r", "Line1\r\nLine2\nLine3\r", "Line1\r\nLine2\nLine3\r", false},
        {"Ctrl-Z", "before\x1A" "after", "before\x1A" "after", "before\x1A" "after", false},
        {"other controls", "\x01\x7F\x1B[31mred", "\x01\x7F\x1B[31mred", "\x01\x7F\x1B[31mred", false},
        {"tab and no-break blanks", "Tab\there\u00A0nbsp \u2003em\u3000end ",
         "Tab\there\u00A0nbsp \u2003em\u3000end ", "Tab\there\u00A0nbsp\u2003em\u3000end", false},
        {"accents", "José Ñúñez Çà ü ß", "José Ñúñez Çà ü ß", "JoséÑúñezÇàüß", false},
        {"decomposed accent", "Jose\u0301", "Jose\u0301", "Jose\u0301", false},
        {"right to left", "שלום مرحبا \u202Eevil\u202C", "שלום مرحبا \u202Eevil\u202C",
         "שלוםمرحبا\u202Eevil\u202C", false},
        {"emoji", "Emoji 😀 👩\u200D👩\u200D👧", "Emoji 😀 👩\u200D👩\u200D👧",
         "Emoji😀👩\u200D👩\u200D👧", true},
        {"CJK Extension B", "𠀀𪜀 Ext B", "𠀀𪜀 Ext B", "𠀀𪜀ExtB", true},
        // 50 characters but 100 UTF-16 units and 200 bytes: still fits everywhere.
        {"fifty emoji", repeated("😀", 50), repeated("😀", 50), repeated("😀", 50), true},
    };
    return all;
}

std::vector<Student> studentsOf(const std::vector<Case> &all)
{
    std::vector<Student> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string &v = all[i].stored;
        out.push_back(Student{static_cast<int>(i) + 1, v, v, v, v});
    }
    return out;
}

// The bytes of `s` in upper-case hexadecimal, as HEX() shows them.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

// The site row of case `i` as the copy must write it when `read` is what the
// school connection delivers: the columns as hex, to compare bytes.
Row expectedRow(std::size_t i, const std::string &read, const std::string &loginTail)
{
    const std::string id = std::to_string(i + 1);
    return {id, hex(id + loginTail), hex(read), hex(read), hex(read + ' ' + read),
            todayMidnight(), "0", "", "", ""};
}

const char *const siteRowQuery =
    "SELECT ID, HEX(user_login), HEX(user_nicename), HEX(user_email), HEX(display_name), user_registered, "
    "user_status, user_pass, user_url, user_activation_key "
    "FROM wp_8vnal.SBLbUAz9_users WHERE ID = %1";

Rows siteRow(std::size_t i)
{
    return siteServer().rows(text::format(siteRowQuery, {std::to_string(i + 1)}));
}

// Both databases as the copy found them, besides the site users it added:
// other tables of either database, the school's students, and the site user
// that was there before.
struct Untouched {
    std::map<std::string, std::string> school, site;
    Rows admin;

    static void makeNeighbours()
    {
        schoolServer().execAll({"CREATE TABLE tallavent.cursos (id INT PRIMARY KEY, nombre VARCHAR(50))",
                                "INSERT INTO tallavent.cursos VALUES (1, 'Primero'), (2, 'Segundo')"});
        siteServer().execAll(
            {"CREATE TABLE wp_8vnal.SBLbUAz9_options (option_id INT PRIMARY KEY, option_name "
             "VARCHAR(191), option_value LONGTEXT)",
             "INSERT INTO wp_8vnal.SBLbUAz9_options VALUES (1, 'siteurl', 'https://example.org')",
             "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) "
             "VALUES (900, 'admin', 'Site admin')"});
    }
    static Untouched now()
    {
        Untouched u;
        u.school = checksums(schoolServer(), "tallavent");
        u.site = checksums(siteServer(), "wp_8vnal");
        u.site.erase("wp_8vnal.SBLbUAz9_users");
        u.admin = siteServer().rows("SELECT * FROM wp_8vnal.SBLbUAz9_users WHERE ID = 900");
        return u;
    }
    bool operator==(const Untouched &) const = default;
};

ConnectionSettings withCodepage(ConnectionSettings s, const char *codepage)
{
    s.clientCodepage = codepage;
    return s;
}

std::ptrdiff_t siteUserCount()
{
    return std::stoll(siteServer().scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"));
}

// With utf8mb4 on both connections every value arrives as the rules say,
// byte for byte.
TEST(HostileData, ArrivesByteForByteOverUtf8mb4Connections)
{
    const std::vector<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    const Untouched before = Untouched::now();

    Program program(withCodepage(schoolServer().dbplova(), "utf8mb4"),
                    withCodepage(siteServer().dbkorvaden(), "utf8mb4"));
    EXPECT_NO_THROW(program.press());

    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].what);
        const Rows rows = siteRow(i);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
    }
    EXPECT_EQ(siteUserCount(), std::ssize(all) + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

// What a server does to a character beyond the 3-byte range when it converts
// a result to 3-byte UTF-8: one '?' in its place. `s` is well-formed UTF-8,
// where those characters are the 4-byte sequences (lead byte 0xF0 to 0xF4).
std::string questionMarks(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0xF0 && i + 3 < s.size()) {
            out += '?';
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The default ClientCodepage "utf8" is 3-byte UTF-8 to the server. Every
// value of the table arrives byte for byte all the same, except characters
// beyond the 3-byte range: the school server sends each of them as '?' in
// the students' result, and the site receives the '?'. Nothing tells the
// program: a '?' that stands for a lost character looks like any other.
// This is why the operator's guide asks for ClientCodepage=utf8mb4.
TEST(HostileData, DefaultUtf8ReadsCharactersBeyondThreeBytesAsQuestionMarks)
{
    const std::vector<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    const Untouched before = Untouched::now();

    Program program;
    ASSERT_EQ(program.dbplova->settings().clientCodepage, "utf8");
    ASSERT_EQ(program.dbkorvaden->settings().clientCodepage, "utf8");
    EXPECT_NO_THROW(program.press());

    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].what);
        const Rows rows = siteRow(i);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], expectedRow(i, questionMarks(all[i].read), questionMarks(all[i].loginTail)));
        if (all[i].fourByte) {
            EXPECT_NE(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
        }
    }
    EXPECT_EQ(siteUserCount(), std::ssize(all) + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

// When the school side reads them whole (utf8mb4) but the site connection is
// the default 3-byte "utf8", the site server in its strict mode refuses the
// insert with its message rather than storing something else; the next
// press meets the same refusal, and nothing of that student is written.
TEST(HostileData, CharactersBeyondThreeBytesOverADefaultSiteConnectionAreRefused)
{
    const std::vector<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    ASSERT_NE(siteServer().scalar("SELECT @@GLOBAL.sql_mode").find("STRICT_TRANS_TABLES"), std::string::npos);
    const Untouched before = Untouched::now();
    const std::ptrdiff_t firstFourByte = std::find_if(all.begin(), all.end(), [](const Case &c) { return c.fourByte; }) - all.begin();
    ASSERT_LT(firstFourByte, std::ssize(all));
    const auto first = static_cast<std::size_t>(firstFourByte);
    ASSERT_TRUE(text::startsWith(all[first].stored, "Emoji 😀"));

    Program program(withCodepage(schoolServer().dbplova(), "utf8mb4"), siteServer().dbkorvaden());
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        const DatabaseError e = program.pressFails();
        EXPECT_EQ(e.code(), 1366);
        EXPECT_EQ(e.message(), "SQL Error: Incorrect string value: '\\xF0\\x9F\\x98\\x80\\xF0\\x9F...' "
                               "for column `wp_8vnal`.`SBLbUAz9_users`.`user_login` at row 1");
        EXPECT_EQ(program.currentStudent(), firstFourByte + 1);
    }
    for (std::size_t i = 0; i < first; ++i) {
        SCOPED_TRACE(all[i].what);
        const Rows rows = siteRow(i);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
    }
    EXPECT_EQ(siteUserCount(), firstFourByte + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

} // namespace
