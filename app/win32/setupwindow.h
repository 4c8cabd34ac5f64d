#pragma once

#include "app/background.h"
#include "app/setupform.h"
#include "app/windowrun.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The setup window of the Windows program: the settings file as a form (see
// SetupForm), one control per field made from setupFields() in reading
// order, so that Tab, the labels' accelerators (the dialog manager's, with
// IsDialogMessageW) and Escape work as in a dialog box; Ctrl+A, Ctrl+S and
// F1 through an accelerator table. Long work runs in the background
// (Background), which posts to the window: it repaints, moves and can
// cancel. Every action's result is written in the window.
class SetupWindow : private korvaden::RunView {
public:
    SetupWindow(korvaden::SetupForm form, const std::string &title, korvaden::WindowRunSettings runs);
    ~SetupWindow() override;
    SetupWindow(const SetupWindow &) = delete;
    SetupWindow &operator=(const SetupWindow &) = delete;

    HWND handle() const { return m_window; }
    HWND scheduleTime() const { return m_scheduleTime; }
    void show(int showCommand);

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct Field {
        const korvaden::FormField *field;
        HWND label = nullptr;
        HWND control = nullptr;
        HWND browse = nullptr;
    };

    LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void onCommand(int id, int code);
    void layout();
    korvaden::FormValues values() const;
    void setValues(const korvaden::FormValues &values);
    void setEditable(bool editable);
    void say(const std::string &text, bool problem = false);
    void refuse(const korvaden::FieldError &error);
    void save();
    void testConnections();
    void startRun(korvaden::RunRequest request);
    void runEnded(const korvaden::RunOutcome &outcome);
    void stop();
    void allowHeldRemovals();
    void refreshLastRuns();
    // The nightly run: its state looked up, set up at the time given,
    // removed; each call of the scheduler off the window's thread, never
    // waited for.
    void scheduleWork(std::function<std::string()> work);
    void refreshSchedule();
    void setUpSchedule();
    void removeSchedule();
    bool busy() const { return m_background->running(); }
    void setBusy(bool busy);
    // RunView: what a run tells as it goes.
    void runLines(const std::vector<std::string> &lines) override;
    void runProgress(const korvaden::RunProgress &progress) override;
    void appendResult(const std::string &line);
    void browse(const Field &field);
    void openGuide();
    void openInEditor();
    void close();
    HWND child(const wchar_t *kind, const std::wstring &text, DWORD style, int id);

    korvaden::SetupForm m_form;
    korvaden::WindowRunSettings m_runs;
    HWND m_window = nullptr;
    HFONT m_font = nullptr;
    std::vector<Field> m_fields;
    std::vector<HWND> m_groups;
    HWND m_message = nullptr;
    HWND m_status = nullptr;
    HWND m_results = nullptr;
    HWND m_progress = nullptr;
    HWND m_counts = nullptr;
    HWND m_lastRunsLabel = nullptr;
    HWND m_lastRuns = nullptr;
    HWND m_nightly = nullptr;
    HWND m_scheduleState = nullptr;
    HWND m_scheduleLabel = nullptr;
    HWND m_scheduleTime = nullptr;
    HWND m_scheduleSet = nullptr;
    HWND m_scheduleRemove = nullptr;
    bool m_copying = false;   // the work under way is a copy
    std::vector<int> m_held;  // the users a one-time allowance would take the role from
    std::vector<HWND> m_buttons;
    bool m_problem = false;
    HWND m_lastFocus = nullptr;   // the focus to give back when the window is activated again
    HWND m_focusBefore = nullptr; // the focus when the work under way began
    std::unique_ptr<korvaden::Background> m_background;
    std::unique_ptr<korvaden::Detached> m_schedule;
};

// The setup window's message loop, until it is closed: returns 0.
int runSetupLoop(SetupWindow &window);
