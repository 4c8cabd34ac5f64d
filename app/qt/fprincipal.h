#pragma once

#include "db/connection.h"
#include "db/settings.h"
#include "sync/query/query.h"
#include "sync/site/sitecheck.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QPushButton;

// The main window. It owns the button, both connections and the three query
// objects; they are created in the order of the members below and destroyed
// in the reverse order (queries, site connection, school connection, then
// the button with the window). Building the window opens the connections;
// an error while building leaves nothing open and reaches the caller.
// The window wires the objects together; the work of a press is the copy.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    enum class Loading {
        Finish,   // open the connections now: what the program does
        Defer,    // build only, open nothing (for checking the window itself)
    };

    explicit TForm1(const korvaden::Settings &settings, Loading loading = Loading::Finish);
    ~TForm1() override;

    // Finishes loading the owned objects in creation order, which opens the
    // school connection and then the site connection; then looks at the
    // site (its engines, and the configured role) once for every press.
    void loaded();

    // What loaded() found out about the site, passed to every press.
    const korvaden::SiteCheck &siteCheck() const { return m_site; }

    // The press of Button1: runs the copy with the owned query objects.
    // Errors leave it; the press handler shows them in the event loop's box.
    void Button1Click(QObject *sender);

    // The work a press does; loggedPress unless replaced (tests use this to
    // press the button without databases).
    using CopyProcedure =
        std::function<void(korvaden::Query &qalumnos, korvaden::Query &qesta, korvaden::Query &qinsertar)>;
    void setCopyProcedure(CopyProcedure procedure);

    // The run log every press appends to; set before the first press.
    std::string logFile;

    QPushButton *Button1 = nullptr;
    std::unique_ptr<korvaden::Connection> dbplova;
    std::unique_ptr<korvaden::Connection> dbkorvaden;
    std::unique_ptr<korvaden::Query> qalumnos;
    std::unique_ptr<korvaden::Query> qesta;
    std::unique_ptr<korvaden::Query> qinsertar;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyDensity();
    void pressed();

    CopyProcedure m_copy;
    std::string m_settingsFile;
    std::string m_role;
    bool m_recordWritten;   // [updates]: the press's copy records what it wrote
    korvaden::SiteCheck m_site;
};

// The main window while the program runs; null before and after.
extern TForm1 *Form1;
