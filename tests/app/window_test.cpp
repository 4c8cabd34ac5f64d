// The main window on its own: its looks, its keyboard and the box that a
// failed press shows. Keys go to the window as the keyboard sends them, to
// whichever control has the focus. The connections are built but never
// opened, and the press runs a stand-in for the copy.
#include "app/qt/fprincipal.h"
#include "boxwatcher.h"
#include "db/error.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QPushButton>
#include <QTest>

using namespace korvaden;

namespace {

// Every form in these tests pairs these settings with Loading::Defer, so the defaults given for
// the two connections are never used to connect.
Settings unopenedSettings()
{
    return Settings{std::string(), ConnectionSettings::defaults("dbplova"),
                    ConnectionSettings::defaults("dbkorvaden")};
}

// A mouse click on the button, sent to the window as the window system
// sends it (so that a modal box can block it).
void clickButton(TForm1 &form)
{
    // windowHandle() is null until the form has a native window, so the form must have been shown
    // first. The button is a direct child of the form, so its geometry is already in window
    // coordinates.
    QTest::mouseClick(form.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      form.Button1->geometry().center());
}

// A shown, active main window whose presses are counted (or fail, when a
// message is set).
struct ShownWindow : testing::Test {
    TForm1 form{unopenedSettings(), TForm1::Loading::Defer};
    int presses = 0;
    // Unset means the press succeeds. An empty string still counts as set, so a press can fail
    // with an empty message.
    std::optional<QString> failWith;

    void SetUp() override
    {
        // The count goes up before the throw, so a failed press is counted like a good one.
        form.setCopyProcedure([this](Query &, Query &, Query &) {
            ++presses;
            if (failWith)
                throw DatabaseError(failWith->toStdString(), 1064);
        });
        form.show();
        // Key events need an active window with a focused control. A fatal failure here makes the
        // test body be skipped.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
};

TEST(MainWindow, HasTheDesignedLookAtStandardDensity)
{
    TForm1 form(unopenedSettings(), TForm1::Loading::Defer);
    // The sizes below hold only at this density, so at any other the test stops here.
    ASSERT_EQ(form.logicalDpiY(), 96) << "the layout below is the one for 96 dpi";
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Form1"));
    EXPECT_EQ(form.size(), QSize(942, 621));
    // Zero and QWIDGETSIZE_MAX are Qt's own defaults: the designed size sets no limit on resizing.
    EXPECT_EQ(form.minimumSize(), QSize(0, 0));
    EXPECT_EQ(form.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(form.windowIcon().isNull());
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    // The family depends on the machine: Tahoma where it is installed, otherwise the system's
    // general font.
    const QString expectedFamily = QFontDatabase::families().contains(QStringLiteral("Tahoma"))
        ? QStringLiteral("Tahoma")
        : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    EXPECT_EQ(form.font().family(), expectedFamily);
    // pixelSize() is -1 for a font set in points, so this also shows that the size was given in
    // pixels.
    EXPECT_EQ(form.font().pixelSize(), 11);

    ASSERT_NE(form.Button1, nullptr);
    EXPECT_EQ(form.Button1->text(), QStringLiteral("Button1"));
    EXPECT_EQ(form.Button1->geometry(), QRect(320, 360, 75, 25));
    // The search goes through all levels, so a control nested in another would be found too.
    const QList<QWidget *> controls = form.findChildren<QWidget *>();
    EXPECT_EQ(controls, QList<QWidget *>{form.Button1}) << "the button is the only control";
}

TEST(MainWindow, BuildingWithoutLoadingOpensNothing)
{
    TForm1 form(unopenedSettings(), TForm1::Loading::Defer);
    EXPECT_FALSE(form.dbplova->isOpen());
    EXPECT_FALSE(form.dbkorvaden->isOpen());
    // Addresses are compared, so each query must use the form's own connection object and not an
    // equal one.
    EXPECT_EQ(&form.qalumnos->connection(), form.dbplova.get());
    EXPECT_EQ(&form.qesta->connection(), form.dbkorvaden.get());
    EXPECT_EQ(&form.qinsertar->connection(), form.dbkorvaden.get());
}

TEST_F(ShownWindow, ButtonHasFocusAndIsDefaultWhenShown)
{
    EXPECT_TRUE(form.Button1->hasFocus());
    EXPECT_TRUE(form.Button1->isDefault());
}

TEST_F(ShownWindow, ButtonGetsFocusBackWhenWindowIsActivatedAgain)
{
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Without this the later wait could succeed on a window that had never stopped being active.
    ASSERT_FALSE(form.isActiveWindow());
    // Qt remembers a window's focus widget and restores it on activation. Clearing it keeps the
    // result from resting on that memory alone.
    form.Button1->clearFocus();

    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_TRUE(form.Button1->hasFocus());
    EXPECT_TRUE(form.Button1->isDefault());
}

TEST_F(ShownWindow, EnterSpaceAndClickPressTheButtonOtherKeysDoNot)
{
    struct Case {
        const char *name;
        std::function<void(TForm1 &)> input;
        int presses;
    };
    // Key and modifiers are captured by value because the returned function runs later, when the
    // parameters are gone.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        return [k, m](TForm1 &f) { QTest::keyClick(f.windowHandle(), k, m); };
    };
    const Case cases[] = {
        {"Return", key(Qt::Key_Return), 1},
        {"Enter (keypad)", key(Qt::Key_Enter, Qt::KeypadModifier), 1},
        {"Space", key(Qt::Key_Space), 1},
        {"mouse click", [](TForm1 &f) { clickButton(f); }, 1},
        {"Escape", key(Qt::Key_Escape), 0},
        {"Tab", key(Qt::Key_Tab), 0},
        {"Shift+Tab", key(Qt::Key_Backtab, Qt::ShiftModifier), 0},
        {"Left", key(Qt::Key_Left), 0},
        {"Right", key(Qt::Key_Right), 0},
        {"Up", key(Qt::Key_Up), 0},
        {"Down", key(Qt::Key_Down), 0},
        {"letter B (no accelerator)", key(Qt::Key_B, Qt::AltModifier), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        presses = 0;
        c.input(form);
        EXPECT_EQ(presses, c.presses);
        EXPECT_TRUE(form.isVisible());
        // Space acts on the focused control, so a key that moved the focus away would also spoil
        // the cases after it.
        EXPECT_TRUE(form.Button1->hasFocus());
    }
}

TEST_F(ShownWindow, FailedPressShowsTheErrorAndTheWindowGoesOn)
{
    QCoreApplication::setApplicationName(QStringLiteral("Report"));
    struct Case {
        QString message;
        QString shown;
    };
    // A full stop is added only when the last character's code is above that of "." (46): "3"
    // (51), "/" (47) and ">" (62) get one, while "," (44), "-" (45), ")" (41) and a line break
    // (10) do not. An empty message stays empty.
    const Case cases[] = {
        {QStringLiteral("SQL Error: Lost connection to server during query"),
         QStringLiteral("SQL Error: Lost connection to server during query.")},
        // A quote's code is below that of ".".
        {QStringLiteral("SQL Error: Duplicate entry '7' for key 'PRIMARY'"),
         QStringLiteral("SQL Error: Duplicate entry '7' for key 'PRIMARY'")},
        {QStringLiteral("ends in a letter"), QStringLiteral("ends in a letter.")},
        {QStringLiteral("error 2013"), QStringLiteral("error 2013.")},
        {QStringLiteral("path a/"), QStringLiteral("path a/.")},   // "/" comes right after "."
        {QStringLiteral("Done."), QStringLiteral("Done.")},
        {QStringLiteral("Stop!"), QStringLiteral("Stop!")},
        {QStringLiteral("(closed)"), QStringLiteral("(closed)")},
        {QStringLiteral("a, b,"), QStringLiteral("a, b,")},
        {QStringLiteral("dash -"), QStringLiteral("dash -")},
        {QStringLiteral("blank "), QStringLiteral("blank ")},
        {QStringLiteral("line\n"), QStringLiteral("line\n")},
        {QStringLiteral("<b>not markup</b>"), QStringLiteral("<b>not markup</b>.")},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        failWith = c.message;
        presses = 0;
        // The previous case's box took the activation, so the form must have it back before the
        // next key.
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        // While the box shows, the window takes no input: a click on the
        // button does nothing.
        BoxWatcher watcher([&] { clickButton(form); });
        // The box opens and closes within this call, so the watcher has to exist beforehand and
        // has its record when the call returns.
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);

        // This must be fatal, as first() on an empty list is invalid.
        ASSERT_EQ(watcher.seen().size(), 1);
        const BoxWatcher::Seen &box = watcher.seen().first();
        EXPECT_EQ(box.title, QStringLiteral("Report"));
        EXPECT_EQ(box.text, c.shown);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QMessageBox::Ok);
        EXPECT_EQ(box.owner, &form);
        EXPECT_EQ(box.modality, Qt::ApplicationModal);
        // Had the click made during the box reached the button, this would be 2.
        EXPECT_EQ(presses, 1);

        // After OK the window is still there and the next press runs.
        EXPECT_TRUE(form.isVisible());
        failWith.reset();
        QTest::keyClick(form.windowHandle(), Qt::Key_Space);
        // The count was not reset: one failed press plus this good one makes 2.
        EXPECT_EQ(presses, 2);
    }
}

} // namespace
