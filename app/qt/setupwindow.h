#pragma once

#include "app/background.h"
#include "app/setupform.h"
#include "app/windowrun.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// The setup window of the Linux program: the settings file as a form (see
// SetupForm) with the actions an office needs beside it, each told in the
// window itself: Save, Test connections, Preview, Copy now with its
// progress and Stop, the one-time allowance for removals the leavers'
// limit held back, and the last runs. Long work (the test, a preview, a
// copy) runs in the background on the core (checkSetup, run()): the window
// repaints, moves and can stop it. It opens no connection on its own
// thread.
class SetupWindow : public QWidget, private korvaden::RunView {
    Q_OBJECT

public:
    // `title`: the application title ("korvaden"); the window is "<title> setup".
    SetupWindow(korvaden::SetupForm form, const std::string &title, korvaden::WindowRunSettings runs);
    ~SetupWindow() override;

    // The field of `id` ("dbplova.Port"): a QLineEdit or a QComboBox.
    QWidget *field(const std::string &id) const;
    const korvaden::SetupForm &form() const { return m_form; }
    // What the window says of the last action.
    QString status() const;
    // Whether a test, a preview or a copy is under way; a call of the scheduler.
    bool busy() const;
    bool scheduleBusy() const;

    void save();
    void testConnections();
    void preview();
    void copyNow();
    void stop();
    void allowHeldRemovals();
    void openGuide();
    void openInEditor();
    void refreshLastRuns();
    // The nightly run: its state looked up, set up at the time given, removed.
    void refreshSchedule();
    void setUpSchedule();
    void removeSchedule();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void addField(class QFormLayout *layout, const korvaden::FormField &field);
    korvaden::FormValues values() const;
    void setValues(const korvaden::FormValues &values);
    // The fields and actions on or off: off for a file that does not load,
    // and while work runs.
    void setEditable(bool editable);
    void setBusy(bool busy);
    void say(const QString &text, bool problem = false);
    // Focuses the field a message names and shows the message.
    void refuse(const korvaden::FieldError &error);
    void testEnded();
    void startRun(korvaden::RunRequest request);
    void runEnded(const korvaden::RunOutcome &outcome);
    void addLine(const std::string &line, bool problem = false);
    // Runs `work` (a call of the scheduler) off the window's thread, and
    // shows what it says and the state after it.
    void scheduleWork(std::function<std::string()> work);

    // RunView: what a run tells as it goes.
    void runLines(const std::vector<std::string> &lines) override;
    void runProgress(const korvaden::RunProgress &progress) override;

    korvaden::SetupForm m_form;
    korvaden::WindowRunSettings m_runs;
    std::map<std::string, QWidget *> m_fields;
    QLabel *m_message = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_counts = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_preview = nullptr;
    QPushButton *m_copy = nullptr;
    QPushButton *m_stop = nullptr;
    QPushButton *m_allow = nullptr;
    QPushButton *m_help = nullptr;
    QPushButton *m_edit = nullptr;
    QPushButton *m_close = nullptr;
    QProgressBar *m_progress = nullptr;
    QTreeWidget *m_results = nullptr;
    QTreeWidget *m_lastRuns = nullptr;
    QLabel *m_scheduleState = nullptr;
    QLineEdit *m_scheduleTime = nullptr;
    QPushButton *m_scheduleSet = nullptr;
    QPushButton *m_scheduleRemove = nullptr;
    bool m_copying = false;   // the work under way is a copy
    QPointer<QWidget> m_focusBefore;   // the focus when the work under way began
    // The users a one-time allowance would take the role from.
    std::vector<int> m_held;
    // Last so that they go first: their work may still tell the window.
    // The scheduler's calls are not waited for (a scheduler that does not
    // answer must not hold the window).
    std::unique_ptr<korvaden::Detached> m_schedule;
    std::unique_ptr<korvaden::Background> m_background;
};
