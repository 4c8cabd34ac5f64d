// The texts of the two error boxes and the title they are captioned with.
#include "error.h"
#include "errorboxes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#if !defined(Q_OS_WIN)
#include <dlfcn.h>
#endif

namespace {

// The folder goes first, so the dot in "Some.Folder" cuts nothing. What is left ends at its first
// dot, which makes ".hidden" and a path ending in a slash give an empty title. Lower-casing must
// reach beyond ASCII: "ÁRBOL" becomes "Árbol".
TEST(ApplicationTitle, IsTheFileNameUpToItsFirstDotWithTheRestInLowerCase)
{
    struct Case {
        QString path;
        QString title;
    };
    const Case cases[] = {
        {QStringLiteral("REPORT.EXE"), QStringLiteral("Report")},
        {QStringLiteral("My.Tool.exe"), QStringLiteral("My")},
        {QStringLiteral("korvaden"), QStringLiteral("korvaden")},   // the first keeps its case
        {QStringLiteral("KORVADEN"), QStringLiteral("Korvaden")},
        {QStringLiteral("/opt/Some.Folder/bin/ÁRBOL.EXE"), QStringLiteral("Árbol")},
        {QStringLiteral("/usr/local/bin/korvaden"), QStringLiteral("korvaden")},
        {QStringLiteral("x"), QStringLiteral("x")},
        {QStringLiteral(".hidden"), QString()},
        {QStringLiteral("/folder/"), QString()},
#if defined(Q_OS_WIN)
        {QStringLiteral("C:\\TALLAVENT\\Korvaden.EXE"), QStringLiteral("Korvaden")},
#endif
    };
    // The path is printed on failure because all cases share this one check.
    for (const Case &c : cases)
        EXPECT_EQ(applicationTitle(c.path), c.title) << c.path.toStdString();
}

TEST(StartupErrorText, FollowsTheBoxLayout)
{
    struct Case {
        QString type, module;
        // Shown as upper-case hex padded with zeros to eight digits, so 0x10 reads 00000010.
        quintptr offset;
        QString message;
        QString text;
    };
    const Case cases[] = {
        {QStringLiteral("DatabaseError"), QStringLiteral("korvaden"), 0x1a2b3c,
         QStringLiteral("SQL Error: Access denied for user 'plova'@'localhost' (using password: YES)"),
         QStringLiteral("Exception DatabaseError in module korvaden at 001A2B3C.\n"
                        "SQL Error: Access denied for user 'plova'@'localhost' (using password: YES).\n")},
        {QStringLiteral("LibraryError"), QStringLiteral("libkorvaden.so"), 0xdeadbeef,
         QStringLiteral("ends in a dot."),
         QStringLiteral("Exception LibraryError in module libkorvaden.so at DEADBEEF.\nends in a dot.\n")},
        // Unlike the event loop's box, only a final "." stops the period.
        {QStringLiteral("SettingsError"), QStringLiteral("korvaden.exe"), 0,
         QStringLiteral("Stop!"),
         QStringLiteral("Exception SettingsError in module korvaden.exe at 00000000.\nStop!.\n")},
        {QStringLiteral("SettingsError"), QStringLiteral("korvaden"), 0x10, QString(),
         QStringLiteral("Exception SettingsError in module korvaden at 00000010.\n\n")},
    };
    // The last case has an empty message: it gets no period, just the line break.
    for (const Case &c : cases)
        EXPECT_EQ(startupErrorText(c.type, c.module, c.offset, c.message), c.text);
}

TEST(StartupErrorText, IsCutAt1024Characters)
{
    const QString head = QStringLiteral("Exception DatabaseError in module korvaden at 00001000.\n");
    // Only the message length varies, so the head stays at 56 characters in each call.
    const auto text = [&](qsizetype messageLength) {
        return startupErrorText(QStringLiteral("DatabaseError"), QStringLiteral("korvaden"), 0x1000,
                                QString(messageLength, QChar(0x00E9)));
    };
    // Message, ".", line break: exactly at the limit, one over, far over.
    const qsizetype fits = 1024 - head.size() - 2;
    // 56 + 966 + 2 = 1024, so nothing is lost.
    EXPECT_EQ(text(fits), head + QString(fits, QChar(0x00E9)) + QStringLiteral(".\n"));
    // With 967 characters the period is the 1024th, and the closing line break is cut.
    EXPECT_EQ(text(fits + 1), head + QString(fits + 1, QChar(0x00E9)) + QStringLiteral("."));
    const QString far = text(5000);
    EXPECT_EQ(far.size(), 1024);
    // The head survives whole; the cut takes the end of the message.
    EXPECT_TRUE(far.startsWith(head + QChar(0x00E9)));
}

#if !defined(Q_OS_WIN)
// Must stay a function of its own: inlined into the test, the throw would lie outside the address
// range checked below.
KORVADEN_NOINLINE void failHere()
{
    throw DatabaseError(QStringLiteral("SQL Error: raised here"), 2002);
}

TEST(StartupErrorText, NamesTheModuleAndOffsetOfTheCodeThatRaised)
{
    try {
        failHere();
        FAIL() << "no error";
    } catch (const std::exception &error) {
        // This overload takes type, module and offset from the exception itself.
        const QString text = startupErrorText(error);
        static const QRegularExpression layout(QStringLiteral(
            "^Exception DatabaseError in module (.+) at ([0-9A-F]{8})\\.\nSQL Error: raised here\\.\n$"));
        const auto m = layout.match(text);
        // Has to stop the test here, since the captures below mean nothing without a match.
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        EXPECT_EQ(m.captured(1), QFileInfo(QCoreApplication::applicationFilePath()).fileName());

        // Module base plus offset lands inside the function that raised.
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<const void *>(&failHere), &info), 0);
        // The offset counts from where the module was loaded, so adding the base gives an address
        // comparable with the function's.
        const quintptr address = reinterpret_cast<quintptr>(info.dli_fbase) + m.captured(2).toULongLong(nullptr, 16);
        const quintptr start = reinterpret_cast<quintptr>(&failHere);
        EXPECT_GT(address, start);
        // 256 bytes is a bound on the size of failHere, not a measured length; a longer body could
        // need a larger one.
        EXPECT_LT(address, start + 256);
    }
}
#endif

// The exception is built here and never thrown, so there is no raising address: the offset is zero
// and the module falls back to the executable. The type appears without its "std::".
TEST(StartupErrorText, OtherExceptionsNameTheirTypeAndTheExecutable)
{
    const QString text = startupErrorText(std::runtime_error("out of luck"));
    EXPECT_EQ(text, QStringLiteral("Exception runtime_error in module %1 at 00000000.\nout of luck.\n")
                        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
}

} // namespace
