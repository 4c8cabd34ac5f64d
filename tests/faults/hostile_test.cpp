// Hostile values from a school row to a site row: quotes, backslashes,
// injection attempts, wildcards, control characters, blanks of every kind,
// accents, right-to-left text and characters beyond the 3-byte range, in the
// four columns the copy carries. Each must arrive as data, byte for byte as
// the copy's rules say, or be refused with a message; nothing else in either
// database may change.
#include "faultrig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Case {
    const char *what;
    QString stored;      // in nombre, apellidos, nombre_completo and correo_alumno
    QString read;        // what the copy reads of it (a text ends at U+0000)
    QString loginTail;   // `read` without U+0020, after the id in the login
    bool fourByte;       // holds characters outside the 3-byte range of UTF-8
};

QString u(const char16_t *s) { return QString::fromUtf16(s); }
QString u8(const char *s) { return QString::fromUtf8(s); }
QString withNul(const char *before, const char *after)
{
    return QString::fromUtf8(before) + QChar(0) + QString::fromUtf8(after);
}

const QList<Case> &cases()
{
    static const QList<Case> all = {
        {"quotes", u8(R"(O'Brien "Bob" '' `x`)"), u8(R"(O'Brien "Bob" '' `x`)"), u8(R"(O'Brien"Bob"''`x`)"), false},
        {"backslashes", u8(R"(C:\temp\new \\ \' \)"), u8(R"(C:\temp\new \\ \' \)"), u8(R"(C:\temp\new\\\'\)"), false},
        {"injection", u8("'); DROP TABLE SBLbUAz9_users; -- "), u8("'); DROP TABLE SBLbUAz9_users; -- "),
         u8("');DROPTABLESBLbUAz9_users;--"), false},
        {"escaped injection", u8(R"(\'); DROP DATABASE wp_8vnal; #)"), u8(R"(\'); DROP DATABASE wp_8vnal; #)"),
         u8(R"(\');DROPDATABASEwp_8vnal;#)"), false},
        // Parameter markers and the marker of the prepared text, inside values.
        {"markers", u8(":PID :PLOGIN ? ?? :"), u8(":PID :PLOGIN ? ?? :"), u8(":PID:PLOGIN???:"), false},
        {"wildcards", u8("100% _real_ %_% \\% \\_"), u8("100% _real_ %_% \\% \\_"), u8("100%_real_%_%\\%\\_"), false},
        {"NUL inside", withNul("Ana", "Bob"), u8("Ana"), u8("Ana"), false},
        {"NUL first", withNul("", "hidden"), u8(""), u8(""), false},
        {"CR and LF", u8("Line1\r\nLine2\nLine3\r"), u8("Line1\r\nLine2\nLine3\r"), u8("Line1\r\nLine2\nLine3\r"), false},
        {"Ctrl-Z", u8("before\x1A" "after"), u8("before\x1A" "after"), u8("before\x1A" "after"), false},
        {"other controls", u8("\x01\x7F\x1B[31mred"), u8("\x01\x7F\x1B[31mred"), u8("\x01\x7F\x1B[31mred"), false},
        {"tab and no-break blanks", u(u"Tab\there\u00A0nbsp \u2003em\u3000end "),
         u(u"Tab\there\u00A0nbsp \u2003em\u3000end "), u(u"Tab\there\u00A0nbsp\u2003em\u3000end"), false},
        {"accents", u(u"José Ñúñez Çà ü ß"), u(u"José Ñúñez Çà ü ß"), u(u"JoséÑúñezÇàüß"), false},
        {"decomposed accent", u(u"Jose\u0301"), u(u"Jose\u0301"), u(u"Jose\u0301"), false},
        {"right to left", u(u"שלום مرحبا \u202Eevil\u202C"), u(u"שלום مرحبا \u202Eevil\u202C"),
         u(u"שלוםمرحبا\u202Eevil\u202C"), false},
        {"emoji", u(u"Emoji 😀 👩\u200D👩\u200D👧"), u(u"Emoji 😀 👩\u200D👩\u200D👧"),
         u(u"Emoji😀👩\u200D👩\u200D👧"), true},
        {"CJK Extension B", u(u"𠀀𪜀 Ext B"), u(u"𠀀𪜀 Ext B"), u(u"𠀀𪜀ExtB"), true},
        // 50 characters but 100 UTF-16 units and 200 bytes: still fits everywhere.
        {"fifty emoji", u(u"😀").repeated(50), u(u"😀").repeated(50), u(u"😀").repeated(50), true},
    };
    return all;
}

QList<Student> studentsOf(const QList<Case> &all)
{
    QList<Student> out;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString &v = all[i].stored;
        out << Student{static_cast<int>(i) + 1, v, v, v, v};
    }
    return out;
}

QString hex(const QString &s) { return QString::fromLatin1(s.toUtf8().toHex().toUpper()); }

// The site row of case `i` as the copy must write it when `read` is what the
// school connection delivers: the columns as hex, to compare bytes.
QStringList expectedRow(qsizetype i, const QString &read, const QString &loginTail)
{
    const QString id = QString::number(i + 1);
    return {id, hex(id + loginTail), hex(read), hex(read), hex(read + QLatin1Char(' ') + read),
            todayMidnight(), QStringLiteral("0"), QStringLiteral(""), QStringLiteral(""), QStringLiteral("")};
}

const char *const siteRowQuery =
    "SELECT ID, HEX(user_login), HEX(user_nicename), HEX(user_email), HEX(display_name), user_registered, "
    "user_status, user_pass, user_url, user_activation_key "
    "FROM wp_8vnal.SBLbUAz9_users WHERE ID = %1";

// Both databases as the copy found them, besides the site users it added:
// other tables of either database, the school's students, and the site user
// that was there before.
struct Untouched {
    QMap<QString, QString> school, site;
    QList<QStringList> admin;

    static void makeNeighbours()
    {
        schoolServer().execAll({QStringLiteral("CREATE TABLE tallavent.cursos (id INT PRIMARY KEY, nombre VARCHAR(50))"),
                                QStringLiteral("INSERT INTO tallavent.cursos VALUES (1, 'Primero'), (2, 'Segundo')")});
        siteServer().execAll(
            {QStringLiteral("CREATE TABLE wp_8vnal.SBLbUAz9_options (option_id INT PRIMARY KEY, option_name "
                            "VARCHAR(191), option_value LONGTEXT)"),
             QStringLiteral("INSERT INTO wp_8vnal.SBLbUAz9_options VALUES (1, 'siteurl', 'https://example.org')"),
             QStringLiteral("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) "
                            "VALUES (900, 'admin', 'Site admin')")});
    }
    static Untouched now()
    {
        Untouched u;
        u.school = checksums(schoolServer(), QStringLiteral("tallavent"));
        u.site = checksums(siteServer(), QStringLiteral("wp_8vnal"));
        u.site.remove(QStringLiteral("wp_8vnal.SBLbUAz9_users"));
        u.admin = siteServer().rows(QStringLiteral("SELECT * FROM wp_8vnal.SBLbUAz9_users WHERE ID = 900"));
        return u;
    }
    bool operator==(const Untouched &) const = default;
};

ConnectionSettings withCodepage(ConnectionSettings s, const char *codepage)
{
    s.clientCodepage = QString::fromLatin1(codepage);
    return s;
}

int siteUserCount()
{
    return siteServer().scalar(QStringLiteral("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")).toInt();
}

// With utf8mb4 on both connections every value arrives as the rules say,
// byte for byte.
TEST(HostileData, ArrivesByteForByteOverUtf8mb4Connections)
{
    const QList<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    const Untouched before = Untouched::now();

    Program program(withCodepage(schoolServer().dbplova(), "utf8mb4"),
                    withCodepage(siteServer().dbkorvaden(), "utf8mb4"));
    EXPECT_NO_THROW(program.press());

    for (qsizetype i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].what);
        const QList<QStringList> rows = siteServer().rows(QString::fromLatin1(siteRowQuery).arg(i + 1));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
    }
    EXPECT_EQ(siteUserCount(), all.size() + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

// What a server does to a character beyond the 3-byte range when it converts
// a result to 3-byte UTF-8: one '?' in its place.
QString questionMarks(const QString &s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            out += QLatin1Char('?');
            ++i;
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
    const QList<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    const Untouched before = Untouched::now();

    Program program;
    ASSERT_EQ(program.dbplova->settings().clientCodepage, QStringLiteral("utf8"));
    ASSERT_EQ(program.dbkorvaden->settings().clientCodepage, QStringLiteral("utf8"));
    EXPECT_NO_THROW(program.press());

    for (qsizetype i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].what);
        const QList<QStringList> rows = siteServer().rows(QString::fromLatin1(siteRowQuery).arg(i + 1));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0], expectedRow(i, questionMarks(all[i].read), questionMarks(all[i].loginTail)));
        if (all[i].fourByte) {
            EXPECT_NE(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
        }
    }
    EXPECT_EQ(siteUserCount(), all.size() + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

// When the school side reads them whole (utf8mb4) but the site connection is
// the default 3-byte "utf8", the site server in its strict mode refuses the
// insert with its message rather than storing something else; the next
// press meets the same refusal, and nothing of that student is written.
TEST(HostileData, CharactersBeyondThreeBytesOverADefaultSiteConnectionAreRefused)
{
    const QList<Case> &all = cases();
    makeTables(studentsOf(all));
    Untouched::makeNeighbours();
    ASSERT_TRUE(siteServer().scalar(QStringLiteral("SELECT @@GLOBAL.sql_mode")).contains(QStringLiteral("STRICT_TRANS_TABLES")));
    const Untouched before = Untouched::now();
    const qsizetype firstFourByte = std::find_if(all.begin(), all.end(), [](const Case &c) { return c.fourByte; }) - all.begin();
    ASSERT_TRUE(all[firstFourByte].stored.startsWith(u(u"Emoji 😀")));

    Program program(withCodepage(schoolServer().dbplova(), "utf8mb4"), siteServer().dbkorvaden());
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        const DatabaseError e = program.pressFails();
        EXPECT_EQ(e.code(), 1366);
        EXPECT_EQ(e.message(), QStringLiteral("SQL Error: Incorrect string value: '\\xF0\\x9F\\x98\\x80\\xF0\\x9F...' "
                                              "for column `wp_8vnal`.`SBLbUAz9_users`.`user_login` at row 1"));
        EXPECT_EQ(program.currentStudent(), firstFourByte + 1);
    }
    for (qsizetype i = 0; i < firstFourByte; ++i) {
        SCOPED_TRACE(all[i].what);
        const QList<QStringList> rows = siteServer().rows(QString::fromLatin1(siteRowQuery).arg(i + 1));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0], expectedRow(i, all[i].read, all[i].loginTail));
    }
    EXPECT_EQ(siteUserCount(), firstFourByte + 1);
    EXPECT_TRUE(Untouched::now() == before) << "another table or row changed";
}

} // namespace
