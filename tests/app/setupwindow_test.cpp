// The Linux setup window on a real X server, driven by its keys as a person
// at the keyboard would: the fields' accelerators, Tab, Ctrl+A, Ctrl+S,
// Alt+T and Escape; against the test server.
#include "app/editsettings.h"
#include "app/qt/setupwindow.h"
#include "delayproxy.h"
#include "schema.h"
#include "sync/check/setupcheck.h"
#include "sync/site/phpserial.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <cstdlib>

using namespace korvaden;

namespace {

// The real program, to compare with: its exit code and its standard output's lines.
struct Program {
    // Stays -1 when the program does not end in time, so a timeout cannot pass for an exit code of
    // 0.
    int code = -1;
    std::vector<std::string> lines;
};
// The program inherits the test's environment, with the PATH and HOME that SetUp has put in place.
// Only its state folder is replaced, which keeps what it records there apart from the window's.
Program program(const QStringList &arguments, const std::string &stateDir)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(stateDir));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("KORVADEN_EXE"), arguments);
    Program out;
    // After two minutes the result goes back as it is, with no lines; the QProcess destructor
    // kills a program that is still running.
    if (!p.waitForFinished(120000))
        return out;
    out.code = p.exitCode();
    // Splitting at line ends leaves an empty piece after the last one. Empty pieces are dropped,
    // and with them any blank lines the program prints.
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            out.lines.push_back(line.toStdString());
    return out;
}

// Lines with their run's seconds left out, which two runs need not share.
std::vector<std::string> withoutSeconds(std::vector<std::string> lines)
{
    // Turns "12.3 seconds" into "N seconds". The pattern wants exactly one decimal, and it is
    // static so that it is compiled once.
    static const std::regex seconds(R"(\d+\.\d seconds)");
    for (std::string &line : lines)
        line = std::regex_replace(line, seconds, "N seconds");
    return lines;
}

// Answers the next question box with Yes, keeping its text.
class YesToTheBox {
public:
    // A message box runs its own event loop and holds up the code that opened it, so the answer
    // has to come from a timer, which still fires inside that loop. Make this object before the
    // step that opens the box, and keep it alive until the box is answered.
    YesToTheBox()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // With no modal widget, or one that is not a message box, the cast gives null and the
            // next tick looks again.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Copied before the click, because the click closes the box. The timer keeps running,
            // so a second box would also be answered and its text would replace this one.
            text = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        m_timer.start();
    }
    QString text;

private:
    QTimer m_timer;
};

// The students 1..n, active.
std::string studentsUpTo(int n)
{
    std::string values;
    for (int id = 1; id <= n; ++id)
        values += (id > 1 ? "," : "") + studentValues({id, "S" + std::to_string(id), "Apellidos", "N" + std::to_string(id),
                                                       "s" + std::to_string(id) + "@example.org", 1});
    return "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, activo) VALUES "
           + values;
}

// The site user's rights for removing roles, for one test; set back as
// the server's script grants them.
struct RemovalRights {
    // Granting in the constructor and revoking in the destructor gives the rights back even when a
    // failed ASSERT leaves the test early. The server is shared, so rights left behind would reach
    // the tests that follow.
    TestServer &server;
    explicit RemovalRights(TestServer &s) : server(s)
    {
        server.exec("GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'");
    }
    ~RemovalRights() { server.exec("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'"); }
};

// One line for each user in ID order, cells parted by "|" and a null written as NULL, so two
// states of the table compare as plain strings. The loop finds a row's last cell by its address,
// which works because it goes over references.
std::string siteRows(TestServer &server)
{
    std::string out;
    for (const Row &r : server.rows("SELECT ID, user_login, user_pass, user_nicename, user_email, user_url, "
                                    "user_registered, user_activation_key, user_status, display_name FROM "
                                    "wp_8vnal.SBLbUAz9_users ORDER BY ID"))
        for (const Cell &c : r)
            out += c.value_or("NULL") + (&c == &r.back() ? "\n" : "|");
    return out;
}

struct SetupWindowTest : testing::Test {
    TestServer &server = TestServer::instance();
    TempDir dir;
    TempDir bin;
    std::unique_ptr<SetupWindow> window;
    std::vector<std::pair<std::string, std::string>> saved;

    // The window looks up the nightly run: with stand-ins of the system's
    // programs (no user systemd, a crontab kept in a file of the test's),
    // never this machine's own.
    void SetUp() override
    {
        // Taken before the first setenv, since TearDown restores the variables from these values.
        saved = {{"PATH", environment("PATH")}, {"HOME", environment("HOME")},
                 {"XDG_CONFIG_HOME", environment("XDG_CONFIG_HOME")}};
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        standIn("systemctl", "echo 'Failed to connect to bus' >&2; exit 1\n");
        standIn("crontab", "case \"$1\" in\n"
                           "  -l) [ -f '" + crontabFile() + "' ] || { echo \"no crontab for $USER\" >&2; exit 1; }\n"
                           "      /bin/cat '" + crontabFile() + "';;\n"
                           "  -) /bin/cat > '" + crontabFile() + "';;\n"
                           "  *) exit 2;;\n"
                           "esac\n");
        ::setenv("PATH", bin.path().c_str(), 1);
    }
    void TearDown() override
    {
        // The look-up of the nightly run may still be under way. It has to end before PATH is
        // restored, or it could reach this machine's own crontab. The wait's result is ignored, so
        // a timeout here does not fail the test.
        if (window)
            (void)QTest::qWaitFor([&] { return !window->scheduleBusy(); }, 10000);
        window.reset();
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // ASSERT_TRUE returns from this helper only, so after a failed write the test is marked as
    // failed but SetUp goes on. The execute bit is needed for the script to be found through PATH.
    void standIn(const std::string &name, const std::string &script)
    {
        const std::string path = bin.filePath(name);
        ASSERT_TRUE(writeFile(path, "#!/bin/sh\n" + script));
        ::chmod(path.c_str(), 0755);
    }
    std::string crontabFile() const { return dir.path() + "/crontab"; }

    // Shows the window on the given file and waits until it is active, because the focus, and with
    // it every key of a test, depends on that. The log goes to the test's own folder.
    void open(const std::string &file)
    {
        const WindowRunSettings runs{file, dir.filePath("korvaden.log"), {}, false};
        window = std::make_unique<SetupWindow>(SetupForm::open(file, exampleSettingsText()), "korvaden", runs);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // A key as the keyboard gives it to the window: to the focused widget,
    // shortcuts and accelerators first.
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // When no widget has the focus, the key goes to the window itself, so its shortcuts can
        // still be tried.
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window.get(), Qt::Key(k), modifiers);
    }
    // Needs a focused widget, as there is no fallback here. The characters go in at the cursor, so
    // the tests press Ctrl+A first when a value is to be replaced.
    void type(const QString &text)
    {
        QTest::keyClicks(QApplication::focusWidget(), text);
    }
    // Gives the focused widget's object name, which for a field is its id, such as
    // "dbplova.HostName", and an empty string when nothing has the focus.
    std::string focused() const
    {
        QWidget *w = QApplication::focusWidget();
        // An editable list's text field stands for the list.
        if (w && qobject_cast<QComboBox *>(w->parentWidget()))
            w = w->parentWidget();
        return w ? w->objectName().toStdString() : std::string();
    }
    // The id must belong to a line edit or a list: what is not a line edit is taken for a list
    // without a check.
    QString text(const std::string &id) const
    {
        QWidget *w = window->field(id);
        if (auto *line = qobject_cast<QLineEdit *>(w))
            return line->text();
        return qobject_cast<QComboBox *>(w)->currentText();
    }
    // Waits until the work under way has ended and the window shows it.
    bool idle(int ms = 120000)
    {
        // The wait keeps the event loop running, so the results reach the window meanwhile. A
        // button pressed by its accelerator starts its work a moment later, so callers wait for
        // busy() to become true first; otherwise this could return before the work has begun.
        return QTest::qWaitFor([&] { return !window->busy(); }, ms);
    }
    // The window's list as lines, each top-level row one.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        auto *results = window->findChild<QTreeWidget *>(QStringLiteral("results"));
        for (int i = 0; i < results->topLevelItemCount(); ++i)
            out.push_back(results->topLevelItem(i)->text(0).toStdString());
        return out;
    }
    QPushButton *button(const char *name) const
    {
        return window->findChild<QPushButton *>(QString::fromLatin1(name));
    }
    // The last runs' first row (the newest), cell by cell.
    std::vector<std::string> lastRun() const
    {
        // Empty when no run is listed, so check the size before using an index. The tests read the
        // kind of run at 1, its outcome at 2, the exit code at 3 and the number added at 4.
        std::vector<std::string> out;
        auto *runs = window->findChild<QTreeWidget *>(QStringLiteral("lastRuns"));
        if (runs->topLevelItemCount() == 0)
            return out;
        for (int i = 0; i < runs->columnCount(); ++i)
            out.push_back(runs->topLevelItem(0)->text(i).toStdString());
        return out;
    }
    // The test's report as the window lists it, in --check's form.
    std::vector<std::string> listed() const
    {
        // Puts back the indentation that the tree shows by its levels: sections at the margin,
        // items after two spaces, their details after four.
        std::vector<std::string> out;
        auto *results = window->findChild<QTreeWidget *>(QStringLiteral("results"));
        for (int i = 0; i < results->topLevelItemCount(); ++i) {
            QTreeWidgetItem *section = results->topLevelItem(i);
            out.push_back(section->text(0).toStdString());
            for (int j = 0; j < section->childCount(); ++j) {
                const std::string item = section->child(j)->text(0).toStdString();
                // An item that starts with "! " stays at the margin, as it does in the report's
                // own lines.
                out.push_back(item.rfind("! ", 0) == 0 ? item : "  " + item);
                for (int k = 0; k < section->child(j)->childCount(); ++k)
                    out.push_back("    " + section->child(j)->child(k)->text(0).toStdString());
            }
        }
        // The report's last line is shown as the window's status and not in the list, so it is
        // added here.
        out.push_back(window->status().toStdString());
        return out;
    }
};

TEST_F(SetupWindowTest, TheKeysFillTheFieldsAndCtrlSSavesWhatTheProgramThenReads)
{
    server.resetDatabases();
    const std::string file = server.writeSettingsFile(dir.path());
    // Kept to prove that a refused save leaves every byte alone and that a good one only adds to
    // the end.
    const std::string before = readFile(file).value();
    open(file);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("korvaden setup"));
    EXPECT_EQ(focused(), "dbplova.HostName");
    EXPECT_EQ(text("dbplova.Port"), QString::number(server.port));
    EXPECT_EQ(text("dbplova.Database"), QStringLiteral("tallavent"));
    EXPECT_EQ(text("leavers.Limit"), QStringLiteral("25"));
    EXPECT_EQ(qobject_cast<QLineEdit *>(window->field("dbkorvaden.Password"))->echoMode(), QLineEdit::Password);

    // Tab goes through the fields in reading order (a file's chooser right
    // after its field).
    std::vector<std::string> order;
    // With n fields, n - 1 Tabs lead from the first to the last. The loop presses n + 3, which
    // leaves four to spare for the stops at the choosers.
    for (std::size_t i = 0; i + 1 < setupFields().size() + 4; ++i) {
        key(Qt::Key_Tab);
        if (!focused().ends_with(".browse"))
            order.push_back(focused());
    }
    std::vector<std::string> fields;
    for (const FormField &f : setupFields())
        fields.push_back(f.id());
    // The first field has the focus before any Tab, so the loop never records it on its way.
    order.insert(order.begin(), "dbplova.HostName");
    // Spare Tabs may run on past the last field; whatever they reached is cut off.
    order.resize(fields.size());
    EXPECT_EQ(order, fields);

    // An accelerator shared by both connections' fields goes to each in turn.
    key(Qt::Key_N, Qt::AltModifier);
    EXPECT_EQ(focused(), "dbplova.HostName");
    key(Qt::Key_N, Qt::AltModifier);
    EXPECT_EQ(focused(), "dbkorvaden.HostName");

    // A value the program refuses: named, focused, nothing written.
    key(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(focused(), "dbplova.Port");
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("x"));
    // Moves the focus to the leavers' limit, so that finding it on Port after Ctrl+S shows that
    // the refused save brought it back.
    key(Qt::Key_X, Qt::AltModifier);
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(focused(), "dbplova.Port");
    EXPECT_TRUE(window->status().endsWith(QStringLiteral("section [dbplova], key Port: \"x\" is not a port number "
                                                         "from 1 to 65535")))
        << window->status().toStdString();
    EXPECT_EQ(readFile(file).value(), before);

    // Port gets the file's own value again. The save that follows therefore has only the limit to
    // write, and the Port line must stay as it was.
    key(Qt::Key_A, Qt::ControlModifier);
    type(QString::number(server.port));
    key(Qt::Key_X, Qt::AltModifier);
    EXPECT_EQ(focused(), "leavers.Limit");
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("40"));
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(window->status(), QString::fromStdString("Saved \"" + file + "\"."));
    const Settings read = loadSettings(file);
    EXPECT_EQ(read.leavers.limit, 40u);
    EXPECT_EQ(read.dbplova.port, server.port);
    // The file's lines as they were, then the new section.
    EXPECT_EQ(readFile(file).value(), before + (before.ends_with("\n\n") ? "" : "\n") + "[leavers]\nLimit = 40\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    key(Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SetupWindowTest, AltTTellsTheReportInTheWindowWhileItRepaintsAndTheSameKeyCancels)
{
    server.resetDatabases();
    // These tables are made to give a report that is not ready and has exactly one problem, which
    // is checked against checkSetup below.
    server.execAll({alumnosTable(), "ALTER TABLE tallavent.alumnos DROP COLUMN ide, MODIFY idc BIGINT",
                    insertStudent({1, "Ana", "López", "Ana López", "ana@example.org", 1}), siteUsersTable()});
    const std::string file = server.writeSettingsFile(dir.path());
    open(file);
    // Meanwhile the window's own events go on: a timer of its thread ticks.
    int ticks = 0;
    // The timer shares its thread with the window, so it ticks only while that thread handles
    // events. If the test of the connections ran there and held it up, the count would stand
    // still.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // A button's accelerator presses it as a click does, a moment later.
    key(Qt::Key_T, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->status().isEmpty(); }, 5000));
    // Against a fast server the test may be over before the wait looks for the first time, so its
    // final status is accepted as well.
    EXPECT_TRUE(window->status() == QStringLiteral("Testing the connections...")
                || window->status().startsWith(QStringLiteral("Not ready")))
        << window->status().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status().startsWith(QStringLiteral("Not ready")); }, 30000))
        << window->status().toStdString();
    EXPECT_GT(ticks, 0);

    // The same check is run directly on the same file, and the window has to list exactly its
    // lines.
    const SetupReport report = checkSetup(loadSettings(file));
    EXPECT_EQ(listed(), report.lines());
    EXPECT_EQ(report.problems(), 1u);

    // Over a slow link the test takes its time: the window keeps ticking,
    // and Alt+T again cancels it.
    DelayProxy slow(server.port, std::chrono::milliseconds(150));
    // The delayed port is only typed in, not saved, so this also shows that the test uses what the
    // fields hold at the moment.
    key(Qt::Key_R, Qt::AltModifier);
    key(Qt::Key_A, Qt::ControlModifier);
    type(QString::number(slow.port()));
    // Starts the count again, so that it covers the slow test alone.
    ticks = 0;
    key(Qt::Key_T, Qt::AltModifier);
    auto *test = window->findChild<QPushButton *>(QStringLiteral("test"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return test->text() == QStringLiteral("Cancel the &test"); }, 5000));
    // Gives the test time to be under way before it is cancelled. At one tick every 10 ms, 200 ms
    // allow about 20, well over the 10 asked for below.
    QTest::qWait(200);
    key(Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status() == QStringLiteral("The test was cancelled."); }, 30000))
        << window->status().toStdString();
    EXPECT_GT(ticks, 10);
    // The button's text tells which of the two things its key does, so it has to change back after
    // a cancel.
    EXPECT_EQ(test->text(), QStringLiteral("&Test connections"));
    // Nothing was saved by testing.
    EXPECT_EQ(loadSettings(file).dbplova.port, server.port);
}

TEST_F(SetupWindowTest, AMissingFileOpensOnTheExampleAndOneThatDoesNotLoadOnItsMessage)
{
    const std::string missing = dir.filePath("korvaden/korvaden.ini");
    open(missing);
    EXPECT_EQ(text("dbplova.HostName"), QStringLiteral("school-db.example.org"));
    EXPECT_EQ(text("dbkorvaden.Password"), QStringLiteral("change me"));
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("message"))->text().toStdString(),
              "The settings file \"" + missing + "\" does not exist yet: the fields show the example's values, "
                                                 "and Save makes it, private to you.");
    // Saved without any edit, so what is loaded next are the example's own values, in a folder
    // that did not exist before.
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(loadSettings(missing).dbplova.hostName, "school-db.example.org");
    // The first window is destroyed before the second opens, so that the keys cannot go to the
    // wrong one.
    window.reset();

    const std::string broken = dir.filePath("broken.ini");
    ASSERT_TRUE(writeFile(broken, "[dbplova]\nPort = 3306 ; the port\n"));
    ASSERT_TRUE(makePrivate(broken));
    open(broken);
    const QString message = window->findChild<QLabel *>(QStringLiteral("message"))->text();
    EXPECT_TRUE(message.startsWith(QString::fromStdString("Settings file \"" + broken + "\", line 2, section "
                                                          "[dbplova], key Port: ")))
        << message.toStdString();
    EXPECT_EQ(text("dbplova.HostName"), QString());
    EXPECT_FALSE(window->field("dbplova.HostName")->isEnabled());
    EXPECT_FALSE(window->findChild<QPushButton *>(QStringLiteral("save"))->isEnabled());
    // With the fields and Save disabled, the focus starts on the button that opens the file in an
    // editor, as the message advises.
    EXPECT_EQ(focused(), "edit");
    // The shortcut must do nothing while Save is disabled; the file's text is compared right
    // after.
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(readFile(broken).value(), "[dbplova]\nPort = 3306 ; the port\n");
}

// Alt+P lists what --preview prints, line for line, and ends as it would;
// Alt+C writes the rows --copy writes.
TEST_F(SetupWindowTest, PreviewIsWhatPreviewPrintsAndCopyWritesWhatCopyWrites)
{
    server.resetDatabases();
    // Student 7 is inactive, student 9 has no e-mail, and the site already has a user with the ID
    // 1. Each of the three shows up in the copy's counts below.
    server.execAll({alumnosTable(), siteUsersTable(), studentsUpTo(300),
                    "UPDATE tallavent.alumnos SET activo = 0 WHERE id = 7",
                    "UPDATE tallavent.alumnos SET correo_alumno = NULL WHERE id = 9",
                    "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (1, 'admin')"});
    // A slow site: the copy lasts long enough to be seen busy.
    DelayProxy slow(server.port, std::chrono::milliseconds(20));
    // Only the site's port goes through the proxy; the school is reached directly.
    const std::string file = server.writeSettingsFile(dir.path(), {}, {{"Port", std::to_string(slow.port())}});
    open(file);
    key(Qt::Key_P, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    // The program runs on the same settings after the window has finished. A preview writes
    // nothing, so both see the same rows.
    const Program preview = program({QStringLiteral("--preview"), QStringLiteral("--settings"), QString::fromStdString(file)},
                                    dir.filePath("state"));
    EXPECT_EQ(withoutSeconds(rows()), withoutSeconds(preview.lines));
    ASSERT_GE(lastRun().size(), 4u);
    EXPECT_EQ(lastRun()[1], "preview");
    EXPECT_EQ(lastRun()[3], std::to_string(preview.code));
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), "1");

    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    // Of 300 students, the inactive one is not looked for and ID 1 is already there, which leaves
    // 298. Student 9 is among them: a missing e-mail is counted but does not keep a student out.
    EXPECT_EQ(withoutSeconds({window->status().toStdString()}),
              std::vector<std::string>{"298 added, 1 already on the site, 0 left out, N seconds; 1 without an e-mail, "
                                       "0 sharing one"});
    EXPECT_EQ(lastRun()[1], "copy");
    EXPECT_EQ(lastRun()[4], "298");

    // The window's result is kept, every row but the first user's is deleted, and the program
    // copies from the same start. The rows compared include the password and the registration
    // date, so these may not differ from one run to the next.
    const std::string byWindow = siteRows(server);
    server.execAll({"DELETE FROM wp_8vnal.SBLbUAz9_users WHERE ID > 1"});
    const Program copy = program({QStringLiteral("--copy"), QStringLiteral("--settings"), QString::fromStdString(file)},
                                 dir.filePath("state"));
    EXPECT_EQ(copy.code, 0);
    EXPECT_EQ(siteRows(server), byWindow);
}

// Stop (Alt+S) in the middle of the walk, then in the middle of the
// leavers' pass: each user is written whole or not at all, and the next
// copy completes, its progress moving. Many transactions' worth of
// students over a long link: the stop comes while there are still
// students to write.
TEST_F(SetupWindowTest, StopInTheWalkAndInTheLeaversPassLeavesNothingHalfWritten)
{
    // Has to be large enough for the copy to be still running when Stop is pressed. On a much
    // smaller table it could finish first, and the checks for fewer users than students would
    // fail.
    constexpr int kStudents = 60000;
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                    insertRolesOption(serializeRoles(wordpressRoles())), studentsUpTo(kStudents)});
    RemovalRights rights(server);
    DelayProxy slow(server.port, std::chrono::milliseconds(50));
    const std::string file = server.writeSettingsFile(dir.path(), {}, {{"Port", std::to_string(slow.port())}});
    // The limit equals the number of students who leave later on, those with an id above 59000. A
    // pass is held back only by more than the limit, so these 1000 are just let through.
    ASSERT_TRUE(writeFile(file, readFile(file).value() + "[copy]\nRole = subscriber\n[leavers]\nAction = remove-role\n"
                                                         "Limit = 1000\n"));
    // Asks the server directly and not through the proxy, so the state can be read quickly while
    // the slow copy is running.
    const auto count = [&](const std::string &sql) { return std::stoi(server.scalar(sitePrefixed(sql))); };
    const std::string users = "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users";
    // A user with a role is its row and four meta rows, or nothing.
    const std::string halfWritten = "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u WHERE (SELECT COUNT(*) FROM "
                                    "wp_8vnal.SBLbUAz9_usermeta m WHERE m.user_id = u.ID) <> 4";
    open(file);

    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status().contains(QStringLiteral("students looked at")); }, 30000));
    // The status alone says that students were read. Waiting for a row on the site as well makes
    // sure that Stop comes after something was written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(users) > 0; }, 30000));
    key(Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->status().startsWith(QStringLiteral("interrupted. Stopped as asked"))) << window->status().toStdString();
    EXPECT_LT(count(users), kStudents);
    EXPECT_EQ(count(halfWritten), 0);
    EXPECT_EQ(lastRun()[2], "interrupted");
    // A set keeps each value of the progress bar once, so its size tells how many different
    // positions were shown.
    std::set<int> seen;
    auto *bar = window->findChild<QProgressBar *>(QStringLiteral("progress"));
    const QMetaObject::Connection watching =
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { seen.insert(v); });
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    // The lambda refers to a local of this test, while the window lives on until TearDown. Left
    // connected, a late change of the bar would write to a set that no longer exists.
    QObject::disconnect(watching);
    EXPECT_EQ(count(users), kStudents);
    EXPECT_EQ(count(halfWritten), 0);
    // Counts the positions strictly between 0 and 1000, the ends of the bar. A bar that jumped
    // from empty to full would give 0; at least two are asked for.
    std::size_t between = 0;
    for (int v : seen)
        between += v > 0 && v < 1000;
    EXPECT_GE(between, 2u) << "the progress did not move";

    // 1000 leave; the pass is stopped among its removals.
    server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id > " + std::to_string(kStudents - 1000));
    // Each role taken away leaves one record under this key, so counting the records tells how far
    // the pass has come.
    const std::string removed = "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = '_korvaden_role_removed'";
    // A leaver is removed whole (its capabilities emptied and the record
    // written) or not at all.
    const std::string halfRemoved =
        "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta c WHERE c.meta_key = 'SBLbUAz9_capabilities' AND "
        "(c.meta_value = 'a:0:{}') <> EXISTS (SELECT 1 FROM wp_8vnal.SBLbUAz9_usermeta r WHERE r.user_id = c.user_id "
        "AND r.meta_key = '_korvaden_role_removed')";
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status().contains(QStringLiteral("leavers' changes written")); },
                                60000));
    // As in the walk, at least one removal must have reached the site before Stop is pressed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(removed) > 0; }, 30000));
    key(Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->status().startsWith(QStringLiteral("interrupted. Stopped as asked"))) << window->status().toStdString();
    EXPECT_LT(count(removed), 1000);
    EXPECT_EQ(count(halfRemoved), 0);
    // The next copy takes up what the stopped one left, so the records must come to exactly 1000,
    // with none doubled.
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(count(removed), 1000);
    EXPECT_EQ(count(halfRemoved), 0);

    // Closing the window during a copy asks first, then stops it as Stop does.
    server.exec("UPDATE tallavent.alumnos SET activo = 1");
    // Users and their meta rows are both emptied, so a count above 0 can only come from the copy
    // that starts now.
    server.exec("DELETE FROM wp_8vnal.SBLbUAz9_usermeta");
    server.exec("DELETE FROM wp_8vnal.SBLbUAz9_users");
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(users) > 0; }, 30000));
    // Has to exist before close(), which does not return until the question is answered.
    YesToTheBox yes;
    window->close();
    EXPECT_EQ(yes.text, QStringLiteral("A copy is running. Stop it, as Stop does, and close the window?"));
    EXPECT_FALSE(window->isVisible());
    // The window is no longer busy once close() has returned, so the copy has ended by then and
    // the counts below are final.
    EXPECT_FALSE(window->busy());
    EXPECT_LT(count(users), kStudents);
    EXPECT_EQ(count(halfWritten), 0);
}

// The updates in the window: a change listed with its old and new e-mail,
// as the run log has it (the window is the operator's own), where --preview
// names the user and the column alone; the copy writes it.
TEST_F(SetupWindowTest, AnUpdateIsListedWithItsValuesAndTheCopyWritesIt)
{
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                    insertRolesOption(serializeRoles(wordpressRoles())), studentsUpTo(3),
                    "GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
                    "GRANT UPDATE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"});
    // Takes the two rights back when the test ends, also when a failed ASSERT leaves it early, as
    // RemovalRights does for its own.
    struct Revoke {
        TestServer &server;
        ~Revoke()
        {
            server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'");
            server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'");
        }
    } revoke{server};
    const std::string file = server.writeSettingsFile(dir.path());
    ASSERT_TRUE(writeFile(file, readFile(file).value() + "[copy]\nRole = subscriber\n[updates]\nAction = apply\n"));
    const QStringList settings{QStringLiteral("--settings"), QString::fromStdString(file)};
    // This first copy puts the three students on the site, so the change made next is an update
    // and not an addition.
    ASSERT_EQ(program(QStringList{QStringLiteral("--copy")} + settings, dir.filePath("state")).code, 0);
    server.exec("UPDATE tallavent.alumnos SET correo_alumno = 'new2@example.org' WHERE id = 2");

    const Program preview = program(QStringList{QStringLiteral("--preview")} + settings, dir.filePath("state"));
    EXPECT_NE(std::find(preview.lines.begin(), preview.lines.end(), "would update 2 2S2: user_email"),
              preview.lines.end());
    open(file);
    key(Qt::Key_P, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    const std::string wouldUpdate = "would update 2 2S2: user_email \"s2@example.org\" \u2192 \"new2@example.org\"";
    std::vector<std::string> listed = rows();
    EXPECT_NE(std::find(listed.begin(), listed.end(), wouldUpdate), listed.end()) << listed.size();
    // The preview has listed the change, but the site still has the old address.
    EXPECT_EQ(server.scalar("SELECT user_email FROM wp_8vnal.SBLbUAz9_users WHERE ID = 2"), "s2@example.org");

    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    listed = rows();
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        "updated 2 2S2: user_email \"s2@example.org\" \u2192 \"new2@example.org\""),
              listed.end());
    EXPECT_EQ(server.scalar("SELECT user_email FROM wp_8vnal.SBLbUAz9_users WHERE ID = 2"), "new2@example.org");
}

// Over the leavers' limit the copy removes nothing and lists the users;
// their removals allowed once, after a question that names their number,
// a copy removes exactly theirs, not a leaver found since.
TEST_F(SetupWindowTest, TheLimitsOneTimeAllowanceRemovesTheListedUsersOnly)
{
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                    insertRolesOption(serializeRoles(wordpressRoles())), studentsUpTo(6)});
    RemovalRights rights(server);
    const std::string file = server.writeSettingsFile(dir.path());
    ASSERT_TRUE(writeFile(file, readFile(file).value() + "[copy]\nRole = subscriber\n[leavers]\nAction = remove-role\n"
                                                         "Limit = 2\n"));
    open(file);
    // Gives all six students their role, so that there is something to take away when some of them
    // leave.
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    // Four leavers against a limit of 2, so the next copy holds back all of them and not just the
    // two above the limit.
    server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 4");
    key(Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->status().startsWith(QStringLiteral("4 roles to remove, more than the limit of 2")))
        << window->status().toStdString();
    const std::vector<std::string> listed = rows();
    const auto held = std::find(listed.begin(), listed.end(), "Held back (4):");
    ASSERT_NE(held, listed.end());
    // Everything after the heading is compared up to the end of the list, so a missing leaver or
    // one too many fails.
    EXPECT_EQ(std::vector<std::string>(held + 1, listed.end()),
              (std::vector<std::string>{"  leaver 1 1S1 (role subscriber)", "  leaver 2 2S2 (role subscriber)",
                                        "  leaver 3 3S3 (role subscriber)", "  leaver 4 4S4 (role subscriber)"}));
    QPushButton *allow = button("allow");
    ASSERT_TRUE(allow->isVisible());
    EXPECT_EQ(allow->text(), QStringLiteral("Allow these 4 removals once"));
    // Reads the role as the site stores it; "a:0:{}" is an empty serialized array, which is what a
    // removed role leaves.
    const auto capabilities = [&](int id) {
        return server.scalar("SELECT meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE user_id = " + std::to_string(id)
                             + " AND meta_key = '" + sitePrefixed("SBLbUAz9_capabilities") + "'");
    };
    EXPECT_EQ(capabilities(1), phpserial::serializeFlag("subscriber"));

    // The school changes meanwhile: one more leaves.
    server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id = 5");
    // Student 5 has left since the list was made, and the question still has to name 4. The object
    // is made before the key that brings the question up.
    YesToTheBox yes;
    EXPECT_EQ(focused(), "allow");
    // The button already has the focus, so the space bar presses it.
    key(Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->busy(); }, 5000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(yes.text.startsWith(QStringLiteral("Take the role from these 4 users now"))) << yes.text.toStdString();
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(capabilities(id), "a:0:{}") << id;
    // The allowance holds for the listed users alone: the fifth keeps the role, though one removal
    // would be within the limit, and the status reports it.
    EXPECT_EQ(capabilities(5), phpserial::serializeFlag("subscriber"));
    EXPECT_TRUE(window->status().startsWith(QStringLiteral("1 role to remove besides those allowed")))
        << window->status().toStdString();
}

// The nightly run: its state shown, Alt+H to its time, Enter sets it up
// there (a time it cannot take is named), Remove takes it away.
TEST_F(SetupWindowTest, TheNightlyRunIsShownSetUpAtTheTimeGivenAndRemoved)
{
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable()});
    const std::string file = server.writeSettingsFile(dir.path());
    open(file);
    auto *state = window->findChild<QLabel *>(QStringLiteral("scheduleState"));
    // The schedule is looked up in the background when the window opens, so its label can be
    // compared only after that has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->scheduleBusy(); }, 10000));
    EXPECT_EQ(state->text().toStdString(), "No copy is scheduled with the settings file " + file + ".");
    EXPECT_FALSE(button("scheduleRemove")->isEnabled());

    key(Qt::Key_H, Qt::AltModifier);
    EXPECT_EQ(focused(), "scheduleTime");
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("25:00"));
    // Enter in the time field sets the run up. 25:00 has the right form but an hour above 23, so
    // it is refused with a message.
    key(Qt::Key_Return);
    EXPECT_EQ(window->status().toStdString(),
              "The nightly run's time is a local time as HH:MM, from 00:00 to 23:59, not \"25:00\".");
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("03:15"));
    key(Qt::Key_Return);
    // The crontab is written in the background, so the new state is waited for and not read at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->text().contains(QStringLiteral("every day at 03:15")); }, 10000))
        << state->text().toStdString();
    EXPECT_TRUE(window->status().startsWith(QStringLiteral("Scheduled: a copy with the settings file ")))
        << window->status().toStdString();
    // Cron puts the minute before the hour, so 03:15 becomes "15 3 * * *". The line must also name
    // the settings file, because that is how its removal is checked below.
    const std::string crontab = readFile(crontabFile()).value_or("");
    EXPECT_NE(crontab.find("15 3 * * * "), std::string::npos) << crontab;
    EXPECT_NE(crontab.find(file), std::string::npos) << crontab;
    EXPECT_TRUE(button("scheduleRemove")->isEnabled());

    QTest::mouseClick(button("scheduleRemove"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->text().startsWith(QStringLiteral("No copy is scheduled")); }, 10000))
        << state->text().toStdString();
    // Holds both when the crontab is left without the line and when the file is gone, since an
    // empty text does not contain the name either.
    EXPECT_EQ(readFile(crontabFile()).value_or("").find(file), std::string::npos);
}

}  // namespace
