// The real program in a real X server of its own (Xvfb, no window manager):
// its window appears, a close request ends it with 0, a start-up failure
// shows the "Application Error" window that Enter dismisses. Screenshots of
// both are left in the test's working folder.
#include "schema.h"
#include "testserver.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

using namespace korvaden;

namespace {

// A private X server and a connection to it.
class XServer {
public:
    // Failure at any step just returns and leaves m_display null, which ok() reports. With
    // -displayfd 1 the server picks a free display number itself and writes it with a line end to
    // its standard output once it is ready, so that servers running side by side do not collide.
    // The output "99\n" becomes the name ":99".
    XServer()
    {
        // This connection stays open as long as the server runs, so the
        // server never goes through the reset that follows its last client's
        // leaving (and refuses connections meanwhile); -noreset says so
        // outright, as for every X server the scripts start.
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x1200x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!m_process.waitForStarted(5000))
            return;
        QByteArray number;
        (void)QTest::qWaitFor([&] {
            // The number may arrive in pieces, so the output is gathered until the line end. A
            // server that died ends the wait early instead of using up the ten seconds.
            number += m_process.readAllStandardOutput();
            return number.endsWith('\n') || m_process.state() != QProcess::Running;
        }, 10000);
        if (number.trimmed().isEmpty())
            return;
        m_name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        m_display = XOpenDisplay(m_name.toLatin1().constData());
    }
    ~XServer()
    {
        // The connection is closed while the server still runs. Xlib treats a lost connection as
        // fatal and by default ends the whole process, which here would be the test program.
        if (m_display)
            XCloseDisplay(m_display);
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

    bool ok() const { return m_display != nullptr; }
    const QString &name() const { return m_name; }

    // Mapped top-level windows whose title is `title`.
    QList<Window> windows(const QString &title)
    {
        // Only direct children of the root are looked at. That suffices because no window manager
        // runs, which would put each window into a frame of its own. IsViewable leaves out windows
        // that were created but are not shown.
        QList<Window> out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
            return out;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(m_display, children[i], &a) && a.map_state == IsViewable
                && windowTitle(children[i]) == title)
                out << children[i];
        }
        // The list belongs to the caller and is null when the root has no children.
        if (children)
            XFree(children);
        return out;
    }

    // Reads only the UTF-8 title property, which Qt sets on its windows. A window without it gives
    // a null string, so it matches no title searched for here.
    QString windowTitle(Window w)
    {
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        const Atom netName = XInternAtom(m_display, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        QString title;
        // The length 1024 counts units of 32 bits, so up to 4096 bytes are read. A missing
        // property also returns Success, but with null data, hence the second check.
        if (XGetWindowProperty(m_display, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success && data) {
            title = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(items));
            XFree(data);
        }
        return title;
    }

    // The position is relative to the parent, which for these top-level windows is the root. The
    // rectangle can therefore be used directly on a screenshot.
    QRect geometry(Window w)
    {
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, w, &a);
        return QRect(a.x, a.y, a.width, a.height);
    }

    // What a window manager sends when the operator closes a window.
    void requestClose(Window w)
    {
        // The event only asks: the program receives it as a message and closes by its own normal
        // path, so its exit code and its farewell to the database server can be checked. Format 32
        // means that the data is read as longs, the first one naming the protocol.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window, whatever
        // events it has selected.
        XSendEvent(m_display, w, False, NoEventMask, &e);
        // Xlib buffers requests. Without the flush the event could stay in this process while the
        // test waits for the program to end.
        XFlush(m_display);
    }

    // Takes the whole screen, not one window, so callers cut out or offset by the window's
    // geometry. The result is a null image if the server refuses the picture.
    QImage screenshot()
    {
        const Window root = DefaultRootWindow(m_display);
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, root, &a);
        XImage *image = XGetImage(m_display, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image)
            return {};
        QImage out(a.width, a.height, QImage::Format_RGB32);
        // At a depth of 24 bits a pixel carries no alpha. The top byte is filled with 0xff so that
        // the values are opaque colours as Qt writes them.
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                out.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xff000000u);
        XDestroyImage(image);
        return out;
    }

    // Types a key into the window with the input focus, as a keyboard does.
    bool key(Window w, const QString &keyName)
    {
        // Without a window manager nobody hands out the input focus, so xdotool sets it first and
        // waits until it has arrived; otherwise the key could go elsewhere. DISPLAY must name the
        // private server, not the one the tests may run under. False also covers an xdotool that
        // could not be started.
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_name);
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(w),
                       QStringLiteral("key"), keyName});
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

private:
    QProcess m_process;
    QString m_name;
    Display *m_display = nullptr;
};

struct RealProgram : testing::Test {
    TestServer &server = TestServer::instance();
    TempDir dir;
    // Made in SetUp and not in the constructor, so that a server that fails to start ends the test
    // with a message. Declared before `program`, it is also destroyed after it.
    std::unique_ptr<XServer> x;
    QProcess program;

    void SetUp() override
    {
        x = std::make_unique<XServer>();
        ASSERT_TRUE(x->ok()) << "Xvfb did not start";
        // The window starts only on a site with its users table.
        server.resetDatabases();
        server.execAll({alumnosTable(), siteUsersTable()});
    }
    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    void start(const std::string &settingsFile, const QMap<QString, QString> &extraEnv = {},
               const QStringList &mode = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x->name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            env.insert(it.key(), it.value());
        program.setProcessEnvironment(env);
        program.start(qEnvironmentVariable("KORVADEN_EXE"),
                      mode + QStringList{QStringLiteral("--settings"), QString::fromStdString(settingsFile)});
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    // Returns 0, which is no valid window, if none appeared within 20 seconds or the program ended
    // first. The early end lets a failed start be reported quickly, together with its exit code.
    Window waitForWindow(const QString &title)
    {
        QList<Window> found;
        (void)QTest::qWaitFor([&] {
            found = x->windows(title);
            return !found.isEmpty() || program.state() == QProcess::NotRunning;
        }, 20000);
        // Let it paint before anyone looks.
        QTest::qWait(500);
        return found.isEmpty() ? 0 : found.first();
    }

    int waitForExit()
    {
        // Both a timeout and a crash give -1, which a normal exit code on this platform cannot be.
        if (!program.waitForFinished(20000) || program.exitStatus() != QProcess::NormalExit)
            return -1;
        return program.exitCode();
    }

    // Each connection that came and went since `mark`: the user and its
    // commands in order.
    using Session = std::pair<std::string, std::vector<std::string>>;
    std::vector<Session> sessions(std::int64_t mark)
    {
        // The connections' entries may be interleaved in the log, so they are gathered by thread,
        // while `order` keeps the threads in the order of their first entry. Entries of threads 8,
        // 7, 8 give two sessions, that of 8 first, although the map sorts 7 before 8.
        std::map<std::int64_t, Session> byThread;
        std::vector<std::int64_t> order;
        for (const TestServer::LogEntry &e : server.entriesSince(mark)) {
            // Must come before the operator[] below, which creates the entry and would make every
            // thread look known.
            if (!byThread.count(e.thread))
                order.push_back(e.thread);
            auto &s = byThread[e.thread];
            // The user is the part before the "@". An argument without one is taken whole, since
            // find then returns npos.
            if (e.command == "Connect" && s.first.empty())
                s.first = e.argument.substr(0, e.argument.find('@'));
            // Statements are stored as their text, anything else by its command name. Every
            // session thus holds at least one command, which the calls of front() and back() rely
            // on.
            s.second.push_back(e.command == "Query" ? e.argument : e.command);
        }
        std::vector<Session> out;
        for (std::int64_t t : order)
            out.push_back(byThread[t]);
        return out;
    }
};

// --help and --version are answered before any window system is looked
// for: with no display at all (a terminal over SSH) they print on standard
// output and end with 0. Qt started without a display would abort with a
// message on standard error instead.
TEST(PrintOnly, HelpAndVersionNeedNoDisplay)
{
    const QString exe = qEnvironmentVariable("KORVADEN_EXE");
    ASSERT_FALSE(exe.isEmpty());
    const QByteArray usage = "Usage: " + exe.toUtf8() + " [options]\n";
    const QByteArray version = "korvaden 1.0.0.0\n";
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("--help"), true},
        {QStringLiteral("-h"), true},
        {QStringLiteral("--version"), false},
        {QStringLiteral("-v"), false},
    };
    for (const auto &[argument, help] : cases) {
        SCOPED_TRACE(argument.toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // QT_QPA_PLATFORM goes too: a platform set for the test run, such as offscreen, would let
        // Qt start without a display and hide the very failure looked for.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(exe, {argument});
        ASSERT_TRUE(program.waitForFinished(20000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        const QByteArray out = program.readAllStandardOutput();
        // Help is checked by its first line and three options, so further text may be added to it.
        // The version must match to the byte.
        if (help) {
            EXPECT_TRUE(out.startsWith(usage)) << out.toStdString();
            for (const char *option : {"\n  --settings <file>  ", "\n  -h, --help  ", "\n  -v, --version  "})
                EXPECT_TRUE(out.contains(option)) << option << " in " << out.toStdString();
        } else {
            EXPECT_EQ(out, version);
        }
        EXPECT_EQ(program.readAllStandardError(), QByteArray());
    }
}

// Every window mode needs a display: without one (DISPLAY unset, or naming
// a display nobody answers on) the program says so in one line and ends
// with 1, where Qt would abort with its own words.
TEST(NoDisplay, EveryWindowModeEndsWithOneLineAndOne)
{
    const QString exe = qEnvironmentVariable("KORVADEN_EXE");
    const QString advice = QStringLiteral("): without a window, run korvaden --copy or korvaden --preview (korvaden "
                                          "--help lists every mode).\n");
    const struct {
        QStringList arguments;
        QString display;
        QString why;
    } cases[] = {
        {{}, {}, QStringLiteral("DISPLAY is not set")},
        {{QStringLiteral("--setup")}, {}, QStringLiteral("DISPLAY is not set")},
        {{QStringLiteral("--setup")}, QStringLiteral(":4321"), QStringLiteral("the display :4321 cannot be reached")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.arguments.join(' ') + " " + c.display).toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (!c.display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), c.display);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(exe, c.arguments + QStringList{QStringLiteral("--settings"), QStringLiteral("/nonexistent.ini")});
        ASSERT_TRUE(program.waitForFinished(20000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_EQ(program.readAllStandardOutput(), QByteArray());
        EXPECT_EQ(program.readAllStandardError().toStdString(),
                  (QStringLiteral("There is no display to open a window on (") + c.why + advice).toStdString());
    }
}

// Colours in a rectangle of a screenshot.
int colours(const QImage &image, const QRect &r)
{
    QSet<QRgb> seen;
    // bottom() and right() of a QRect are still inside it, hence <=. A result of 1 means an evenly
    // coloured area.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

TEST_F(RealProgram, WindowAppearsAndACloseRequestEndsItWithZero)
{
    const std::string file = server.writeSettingsFile(dir.path());
    const std::int64_t mark = server.mark();
    start(file);
    const Window w = waitForWindow(QStringLiteral("Form1"));
    ASSERT_NE(w, 0u) << "no Form1 window; exit code " << program.exitCode();
    const QRect g = x->geometry(w);
    EXPECT_EQ(g.size(), QSize(942, 621));

    const QImage shot = x->screenshot();
    shot.save(QStringLiteral("korvaden-window.png"));
    // A plain window with one button: a single colour around it, a drawn
    // button at 320,360.
    EXPECT_EQ(colours(shot, QRect(g.topLeft() + QPoint(10, 10), QSize(300, 300))), 1);
    EXPECT_EQ(colours(shot, QRect(g.topLeft() + QPoint(500, 400), QSize(400, 200))), 1);
    EXPECT_GT(colours(shot, QRect(g.topLeft() + QPoint(320, 360), QSize(75, 25))), 2);
    EXPECT_EQ(shot.pixel(g.topLeft() + QPoint(315, 355)), shot.pixel(g.topLeft() + QPoint(10, 10)));

    x->requestClose(w);
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_TRUE(x->windows(QStringLiteral("Form1")).isEmpty());

    // The server logs a Quit a moment after the client sent it.
    (void)QTest::qWaitFor([&] {
        const auto all = sessions(mark);
        return std::count_if(all.begin(), all.end(), [](const auto &s) {
                   return s.second.back() == "Quit";
               }) >= 2;
    }, 5000);
    const auto s = sessions(mark);
    ASSERT_EQ(s.size(), 2u) << server.rawLogSince(mark);
    EXPECT_EQ(s[0].first, "plova");
    EXPECT_EQ(s[1].first, "wp_fqnbx");
    for (const auto &[user, commands] : s) {
        SCOPED_TRACE(user);
        EXPECT_EQ(commands.front(), "Connect");
        EXPECT_EQ(commands.back(), "Quit");
        // The character set; on the site's, then its one look at the
        // catalogue for the tables' engines, and whether the user meta
        // table can be read, in one flight.
        const std::size_t own = user == "wp_fqnbx" ? 2 : 0;
        ASSERT_GE(commands.size(), 2 + own);
        for (std::size_t i = 1; i + 1 + own < commands.size(); ++i)
            EXPECT_EQ(commands[i].rfind("SET NAMES", 0), 0u) << commands[i];
        if (user == "wp_fqnbx") {
            EXPECT_EQ(commands[commands.size() - 3].rfind("select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS, "
                                                          "@@max_allowed_packet from information_schema.TABLES",
                                                          0),
                      0u)
                << commands[commands.size() - 3];
            EXPECT_EQ(commands[commands.size() - 2], sitePrefixed("select 1 from SBLbUAz9_usermeta limit 0"));
        }
    }
}

TEST_F(RealProgram, BadSitePasswordShowsApplicationErrorAndEnterEndsItWithOne)
{
    const std::string file = server.writeSettingsFile(dir.path(), {}, {{"Password", "wrong"}});
    start(file);
    const Window box = waitForWindow(QStringLiteral("Application Error"));
    ASSERT_NE(box, 0u) << "no Application Error window; exit code " << program.exitCode();
    EXPECT_EQ(x->windows(QStringLiteral("Application Error")).size(), 1);
    // The failure must come before the main window is shown, not on top of it.
    EXPECT_TRUE(x->windows(QStringLiteral("Form1")).isEmpty());
    x->screenshot().copy(x->geometry(box)).save(QStringLiteral("korvaden-startup-error.png"));
    EXPECT_EQ(program.state(), QProcess::Running) << "the box must wait for the operator";

    ASSERT_TRUE(x->key(box, QStringLiteral("Return")));
    EXPECT_EQ(waitForExit(), 1);
    // The message belongs in the box alone; nothing may be written to the output streams as well.
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(program.readAllStandardError().isEmpty());
}

TEST_F(RealProgram, EnterCopiesTheStudentsAndACloseRequestEndsItWithZero)
{
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable()});
    // The last field is 0 for ids 10, 20 and 30 and 1 for the rest. Those three must be left out,
    // so 27 of the 30 rows are expected.
    for (int id = 1; id <= 30; ++id)
        server.exec(insertStudent({id, "Nombre " + std::to_string(id), "Apellido",
                                   "nombre-" + std::to_string(id), "n" + std::to_string(id) + "@example.org",
                                   id % 10 == 0 ? 0 : 1}));
    const std::string file = server.writeSettingsFile(dir.path());
    start(file);
    const Window w = waitForWindow(QStringLiteral("Form1"));
    ASSERT_NE(w, 0u) << "no Form1 window; exit code " << program.exitCode();

    // The button has the focus as soon as the window shows, so Return alone starts the copy.
    ASSERT_TRUE(x->key(w, QStringLiteral("Return")));
    const auto count = [&] {
        return std::stoi(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"));
    };
    // The copy runs in another process, so the test learns of its progress only by asking the
    // database. The window is closed only after all the rows have been seen or the time is up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return count() == 27; }, 20000)) << count();
    EXPECT_TRUE(x->windows(QStringLiteral("korvaden")).isEmpty()) << "an error box showed";

    x->requestClose(w);
    EXPECT_EQ(waitForExit(), 0);
    // Three samples of the login, which is the id followed by the name without its space: 11 and
    // "Nombre 11" give "11Nombre11". ORDER BY fixes the sequence, which GROUP_CONCAT would
    // otherwise leave open.
    EXPECT_EQ(server.scalar("SELECT GROUP_CONCAT(user_login ORDER BY ID SEPARATOR ',') FROM "
                            "wp_8vnal.SBLbUAz9_users WHERE ID IN (1, 11, 29)"),
              "1Nombre1,11Nombre11,29Nombre29");
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users WHERE ID % 10 = 0"), "0");
}

// --setup opens the setup window, not Form1; it opens no connection by
// itself, and a close request ends it with 0.
TEST_F(RealProgram, SetupOpensTheSetupWindowAndACloseRequestEndsItWithZero)
{
    const std::string file = server.writeSettingsFile(dir.path());
    const std::int64_t mark = server.mark();
    start(file, {}, {QStringLiteral("--setup")});
    const Window w = waitForWindow(QStringLiteral("korvaden setup"));
    ASSERT_NE(w, 0u) << "no setup window; exit code " << program.exitCode();
    EXPECT_TRUE(x->windows(QStringLiteral("Form1")).isEmpty());
    x->screenshot().copy(x->geometry(w)).save(QStringLiteral("korvaden-setup.png"));
    x->requestClose(w);
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_TRUE(sessions(mark).empty());
}

// With the toolkit's own scaling off and 144 dpi, the window scales the
// classic way: font by 144/96, then geometry by the height of "0" over 13.
TEST_F(RealProgram, WindowScalesAtAnotherDensity)
{
    const std::string file = server.writeSettingsFile(dir.path());
    // With Qt's own scaling off, one unit in the program is one pixel on the screen, so the
    // geometry reported by X can be compared directly with the computed sizes.
    start(file, {{QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0")},
                 {QStringLiteral("QT_FONT_DPI"), QStringLiteral("144")}});
    const Window w = waitForWindow(QStringLiteral("Form1"));
    ASSERT_NE(w, 0u);

    // The window's font is rebuilt here in the test process, by the same choice of family. Its
    // size is set in pixels so that the density of the test process has no influence.
    QFont font(QFontDatabase::families().contains(QStringLiteral("Tahoma"))
                   ? QStringLiteral("Tahoma")
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setPixelSize(17);   // 11 * 144 / 96, rounded
    const int zero = QFontMetrics(font).height();
    // Rounds v * zero / 13 to the nearest whole number in integer arithmetic: adding 13 before
    // dividing by 26 adds one half. With a height of 20, 360 gives 14413 / 26 = 554, where the
    // exact value is 553.8. A height of 13 leaves v unchanged.
    const auto scaled = [zero](int v) { return (v * zero * 2 + 13) / 26; };
    const QRect g = x->geometry(w);
    EXPECT_EQ(g.size(), QSize(scaled(942), scaled(621))) << "height of 0: " << zero;
    // Cut to the window, so the positions below count from its own corner, without adding
    // g.topLeft().
    const QImage shot = x->screenshot().copy(g);
    shot.save(QStringLiteral("korvaden-window-144dpi.png"));
    const QRect button(scaled(320), scaled(360), scaled(75), scaled(25));
    EXPECT_GT(colours(shot, button), 2);
    // Built from two corners, both inside the area: everything above and to the left of the
    // button, ending two pixels short of it, must be plain background.
    EXPECT_EQ(colours(shot, QRect(QPoint(0, 0), button.topLeft() - QPoint(2, 2))), 1);

    x->requestClose(w);
    EXPECT_EQ(waitForExit(), 0);
}

} // namespace
