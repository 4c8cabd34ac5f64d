#pragma once

#include "db/connection.h"
#include "db/settings.h"
#include "sync/query/query.h"
#include "sync/site/sitecheck.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

// The main window of the Windows program: one top-level window with one
// push button. It owns the button, both connections and the three query
// objects; they are created in the order of the members below and destroyed
// in the reverse order (queries, site connection, school connection, then
// the window with its button). Building the window opens the connections;
// an error while building leaves nothing open and reaches the caller. The
// window is created hidden and shown by show().
class TForm1 {
public:
    explicit TForm1(const korvaden::Settings &settings);
    ~TForm1();
    TForm1(const TForm1 &) = delete;
    TForm1 &operator=(const TForm1 &) = delete;

    // Shows the window with the process's show command (normal, maximised
    // or minimised) and gives the button the focus.
    void show(int showCommand);

    // The press of Button1: runs the copy with the owned query objects.
    // Errors leave it; the window procedure shows them in the event box.
    void Button1Click(TForm1 *sender);

    HWND handle() const { return m_window; }

    // The run log every press appends to.
    std::string logFile;

    HWND Button1 = nullptr;
    std::unique_ptr<korvaden::Connection> dbplova;
    std::unique_ptr<korvaden::Connection> dbkorvaden;
    std::unique_ptr<korvaden::Query> qalumnos;
    std::unique_ptr<korvaden::Query> qesta;
    std::unique_ptr<korvaden::Query> qinsertar;

    // The window class's procedure.
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void pressed();
    void focusButton();
    // Closes the connections and drops the query objects, in reverse order
    // of creation (also what ending the Windows session does).
    void release();

    std::string m_settingsFile;
    // What the start looked up on the site, passed to every press.
    korvaden::SiteCheck m_site;
    HWND m_window = nullptr;
    HFONT m_font = nullptr;
    // Set once the window is shown: only then does its end end the loop (a
    // quit message left over from a failed start would close the box that
    // reports the failure before anyone could read it).
    bool m_quitOnDestroy = false;
};

// The main window while the program runs; null before and after.
extern TForm1 *Form1;

// The message loop of the program: returns the exit code (0) when the main
// window has been closed. Enter and Space press the focused button.
int runMessageLoop(TForm1 &form);
