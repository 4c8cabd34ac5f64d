// The Linux setup window on a real X server, driven by its keys as a person
// at the keyboard would: the fields' accelerators, Tab, Ctrl+A, Ctrl+S,
// Alt+T and Escape; against the test server.
#include "app/editsettings.h"
#include "app/qt/setupwindow.h"
#include "delayproxy.h"
#include "schema.h"
#include "sync/check/setupcheck.h"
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

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace korvaden;

namespace {

struct SetupWindowTest : testing::Test {
    TestServer &server = TestServer::instance();
    TempDir dir;
    std::unique_ptr<SetupWindow> window;

    void TearDown() override { window.reset(); }

    void open(const std::string &file)
    {
        window = std::make_unique<SetupWindow>(SetupForm::open(file, exampleSettingsText()), "korvaden");
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // A key as the keyboard gives it to the window: to the focused widget,
    // shortcuts and accelerators first.
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window.get(), Qt::Key(k), modifiers);
    }
    void type(const QString &text)
    {
        QTest::keyClicks(QApplication::focusWidget(), text);
    }
    std::string focused() const
    {
        QWidget *w = QApplication::focusWidget();
        // An editable list's text field stands for the list.
        if (w && qobject_cast<QComboBox *>(w->parentWidget()))
            w = w->parentWidget();
        return w ? w->objectName().toStdString() : std::string();
    }
    QString text(const std::string &id) const
    {
        QWidget *w = window->field(id);
        if (auto *line = qobject_cast<QLineEdit *>(w))
            return line->text();
        return qobject_cast<QComboBox *>(w)->currentText();
    }
    // The test's report as the window lists it, in --check's form.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        auto *results = window->findChild<QTreeWidget *>(QStringLiteral("results"));
        for (int i = 0; i < results->topLevelItemCount(); ++i) {
            QTreeWidgetItem *section = results->topLevelItem(i);
            out.push_back(section->text(0).toStdString());
            for (int j = 0; j < section->childCount(); ++j) {
                const std::string item = section->child(j)->text(0).toStdString();
                out.push_back(item.rfind("! ", 0) == 0 ? item : "  " + item);
                for (int k = 0; k < section->child(j)->childCount(); ++k)
                    out.push_back("    " + section->child(j)->child(k)->text(0).toStdString());
            }
        }
        out.push_back(window->status().toStdString());
        return out;
    }
};

TEST_F(SetupWindowTest, TheKeysFillTheFieldsAndCtrlSSavesWhatTheProgramThenReads)
{
    server.resetDatabases();
    const std::string file = server.writeSettingsFile(dir.path());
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
    for (std::size_t i = 0; i + 1 < setupFields().size() + 4; ++i) {
        key(Qt::Key_Tab);
        if (!focused().ends_with(".browse"))
            order.push_back(focused());
    }
    std::vector<std::string> fields;
    for (const FormField &f : setupFields())
        fields.push_back(f.id());
    order.insert(order.begin(), "dbplova.HostName");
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
    key(Qt::Key_X, Qt::AltModifier);
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(focused(), "dbplova.Port");
    EXPECT_TRUE(window->status().endsWith(QStringLiteral("section [dbplova], key Port: \"x\" is not a port number "
                                                         "from 1 to 65535")))
        << window->status().toStdString();
    EXPECT_EQ(readFile(file).value(), before);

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
    server.execAll({alumnosTable(), "ALTER TABLE tallavent.alumnos DROP COLUMN ide, MODIFY idc BIGINT",
                    insertStudent({1, "Ana", "López", "Ana López", "ana@example.org", 1}), siteUsersTable()});
    const std::string file = server.writeSettingsFile(dir.path());
    open(file);
    // Meanwhile the window's own events go on: a timer of its thread ticks.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // A button's accelerator presses it as a click does, a moment later.
    key(Qt::Key_T, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->status().isEmpty(); }, 5000));
    EXPECT_TRUE(window->status() == QStringLiteral("Testing the connections...")
                || window->status().startsWith(QStringLiteral("Not ready")))
        << window->status().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status().startsWith(QStringLiteral("Not ready")); }, 30000))
        << window->status().toStdString();
    EXPECT_GT(ticks, 0);

    const SetupReport report = checkSetup(loadSettings(file));
    EXPECT_EQ(listed(), report.lines());
    EXPECT_EQ(report.problems(), 1u);

    // Over a slow link the test takes its time: the window keeps ticking,
    // and Alt+T again cancels it.
    DelayProxy slow(server.port, std::chrono::milliseconds(150));
    key(Qt::Key_R, Qt::AltModifier);
    key(Qt::Key_A, Qt::ControlModifier);
    type(QString::number(slow.port()));
    ticks = 0;
    key(Qt::Key_T, Qt::AltModifier);
    auto *test = window->findChild<QPushButton *>(QStringLiteral("test"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return test->text() == QStringLiteral("Cancel the &test"); }, 5000));
    QTest::qWait(200);
    key(Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->status() == QStringLiteral("The test was cancelled."); }, 30000))
        << window->status().toStdString();
    EXPECT_GT(ticks, 10);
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
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(loadSettings(missing).dbplova.hostName, "school-db.example.org");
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
    EXPECT_EQ(focused(), "edit");
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(readFile(broken).value(), "[dbplova]\nPort = 3306 ; the port\n");
}

}  // namespace
