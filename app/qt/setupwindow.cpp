/*
 * Builds the setup window over a SetupForm and runs its actions in the background. Values travel
 * as id and text pairs between the form and the editors in m_fields. A test, a preview and a copy
 * share m_background, so one of them runs at a time; schedule work has m_schedule and can go on
 * beside them. Background work hands its results to tell as functions, which deliver runs on the
 * window's thread. Work on m_background begins with setBusy(true), which locks the fields, and its
 * final delivery calls setBusy(false). Closing stops that work, waits for it and delivers what is
 * left.
 */
#include "app/qt/setupwindow.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "app/schedule.h"
#include "sync/check/setupcheck.h"
#include "sync/run/report.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QComboBox>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

using namespace korvaden;

namespace {

// std::string holds UTF-8 throughout this window; qs and str convert both ways without loss, so a
// value that goes into a field unedited compares equal when it is read back.
QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string str(const QString &s)
{
    return s.toStdString();
}

// Findings in the list: a problem stands out.
void markProblem(QTreeWidgetItem *item)
{
    QFont font = item->font(0);
    font.setBold(true);
    item->setFont(0, font);
    item->setForeground(0, QBrush(Qt::darkRed));
}

// What the test finds, handed to the window as it is found. The functions
// run on the window's thread, and only while the window is there (the
// queued call that delivers them goes with it).
class Told : public CheckObserver {
public:
    // Keeps a reference to tell, not a copy, so a Told must not outlive the background function it
    // is made in.
    Told(const Background::Tell &tell, QTreeWidget *results) : m_tell(tell), m_results(results) {}
    void section(const std::string &title) override
    {
        // Copied to a local so that the function below captures the pointer and not this: it may
        // run after the background function has returned and the Told is gone. The title is
        // captured by value for the same reason.
        QTreeWidget *results = m_results;
        m_tell([results, title] {
            auto *item = new QTreeWidgetItem(results, {qs(title)});
            QFont font = item->font(0);
            font.setBold(true);
            item->setFont(0, font);
            item->setExpanded(true);
        });
    }
    void item(const CheckItem &found) override
    {
        QTreeWidget *results = m_results;
        m_tell([results, found] {
            // A finding belongs to the section announced last, the bottom top-level row. One that
            // comes before any section has no parent to go under and is dropped.
            if (results->topLevelItemCount() == 0)
                return;
            QTreeWidgetItem *section = results->topLevelItem(results->topLevelItemCount() - 1);
            // Three levels result: section, finding, detail. A finding "no access" with the
            // problem flag reads "! no access", so it stands out in copied text too, where bold
            // and colour are lost.
            auto *item = new QTreeWidgetItem(section, {qs((found.problem ? "! " : "") + found.text)});
            if (found.problem)
                markProblem(item);
            for (const std::string &detail : found.details)
                new QTreeWidgetItem(item, {qs(detail)});
            item->setExpanded(true);
            results->scrollToItem(item);
        });
    }

private:
    const Background::Tell &m_tell;
    QTreeWidget *m_results;
};

} // namespace

// The order matters: the widgets are made first, then the signals are connected, then the two
// background runners are made, and only then are the values filled in and the schedule looked up,
// which needs both the widgets and m_schedule.
SetupWindow::SetupWindow(SetupForm form, const std::string &title, WindowRunSettings runs)
    : QWidget(nullptr), m_form(std::move(form)), m_runs(std::move(runs))
{
    setWindowTitle(qs(title + " setup"));
    setObjectName(QStringLiteral("setup"));

    auto *grid = new QGridLayout(this);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_message, 0, 0, 1, 3);

    // The fields, section by section, in the file's order: the reading
    // order, and the order Tab follows.
    std::map<std::string, QFormLayout *> layouts;
    // Has no parent until it is added to the grid further down; the widgets put in it meanwhile
    // are owned by the window itself.
    QVBoxLayout *side = new QVBoxLayout;
    for (const FormField &f : setupFields()) {
        // The first field of a section makes its group box, and later fields find the layout in
        // the map. Sections whose name begins with "db" show it in the title as well, so dbplova
        // gets " [dbplova]" appended. The two databases take the first two columns; other sections
        // stack in the side column.
        if (!layouts.count(f.section)) {
            auto *box = new QGroupBox(qs(sectionTitle(f.section) + (f.section.rfind("db", 0) == 0
                                                                       ? " [" + f.section + "]"
                                                                       : std::string())),
                                      this);
            box->setObjectName(qs(f.section));
            auto *layout = new QFormLayout(box);
            layouts[f.section] = layout;
            if (f.section == "dbplova")
                grid->addWidget(box, 1, 0, Qt::AlignTop);
            else if (f.section == "dbkorvaden")
                grid->addWidget(box, 1, 1, Qt::AlignTop);
            else
                side->addWidget(box);
        }
        addField(layouts[f.section], f);
    }

    // The actions, under the copy's settings.
    const auto button = [this, side](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        side->addWidget(b);
        return b;
    };
    // Each call appends to the side column, so the order of these statements is the order on the
    // screen and for Tab. That is why the nightly box is built between the Allow button and the
    // editor button.
    m_save = button("save", QStringLiteral("Save (Ctrl+S)"));
    m_test = button("test", QStringLiteral("&Test connections"));
    m_preview = button("preview", QStringLiteral("&Preview"));
    m_copy = button("copy", QStringLiteral("&Copy now"));
    m_stop = button("stop", QStringLiteral("&Stop"));
    m_allow = button("allow", QStringLiteral("Allow these removals once"));
    // The nightly run: its state, and the time it is set up at.
    auto *nightly = new QGroupBox(QStringLiteral("Nightly run"), this);
    nightly->setObjectName(QStringLiteral("nightly"));
    auto *nightlyLayout = new QFormLayout(nightly);
    m_scheduleState = new QLabel(QStringLiteral("Looking up the nightly run..."), nightly);
    m_scheduleState->setObjectName(QStringLiteral("scheduleState"));
    m_scheduleState->setWordWrap(true);
    m_scheduleState->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nightlyLayout->addRow(m_scheduleState);
    // A suggestion only: the lookup started at the end of the constructor replaces it when a
    // nightly run is set up and its time is known.
    m_scheduleTime = new QLineEdit(QStringLiteral("02:00"), nightly);
    m_scheduleTime->setObjectName(QStringLiteral("scheduleTime"));
    m_scheduleTime->setToolTip(QStringLiteral("HH:MM, local time"));
    auto *timeLabel = new QLabel(QStringLiteral("Sc&hedule at"), nightly);
    timeLabel->setBuddy(m_scheduleTime);
    nightlyLayout->addRow(timeLabel, m_scheduleTime);
    auto *scheduleButtons = new QHBoxLayout;
    m_scheduleSet = new QPushButton(QStringLiteral("Set up"), nightly);
    m_scheduleSet->setObjectName(QStringLiteral("scheduleSet"));
    m_scheduleRemove = new QPushButton(QStringLiteral("Remove"), nightly);
    m_scheduleRemove->setObjectName(QStringLiteral("scheduleRemove"));
    scheduleButtons->addWidget(m_scheduleSet);
    scheduleButtons->addWidget(m_scheduleRemove);
    nightlyLayout->addRow(scheduleButtons);
    side->addWidget(nightly);
    m_edit = button("edit", QStringLiteral("Open in editor"));
    m_help = button("help", QStringLiteral("Help (F1)"));
    m_close = button("close", QStringLiteral("Close (Esc)"));
    side->addStretch(1);
    grid->addLayout(side, 1, 2);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setVisible(false);
    grid->addWidget(m_progress, 2, 0, 1, 3);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_status, 3, 0, 1, 3);
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("counts"));
    m_counts->setWordWrap(true);
    m_counts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_counts, 4, 0, 1, 3);
    m_results = new QTreeWidget(this);
    m_results->setObjectName(QStringLiteral("results"));
    m_results->setHeaderHidden(true);
    // A long finding (a message, a GRANT statement) is read whole.
    m_results->setWordWrap(true);
    m_results->setTextElideMode(Qt::ElideNone);
    m_results->setMinimumHeight(160);
    // Ctrl+C copies the chosen lines (a GRANT statement for the database's
    // administrator).
    m_results->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // WidgetShortcut limits the key to the list having the focus. With a window-wide shortcut,
    // Ctrl+C in a text field would compete with this one.
    auto *copy = new QShortcut(QKeySequence::Copy, m_results, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, [this] {
        QStringList lines;
        for (QTreeWidgetItem *item : m_results->selectedItems())
            lines << item->text(0);
        QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
    });
    grid->addWidget(m_results, 5, 0, 1, 3);
    grid->setRowStretch(5, 2);

    // The last runs, from the run log's records.
    auto *lastRunsLabel = new QLabel(QStringLiteral("Last runs"), this);
    m_lastRuns = new QTreeWidget(this);
    m_lastRuns->setObjectName(QStringLiteral("lastRuns"));
    lastRunsLabel->setBuddy(m_lastRuns);
    QStringList headings;
    for (const std::string &h : lastRunHeadings())
        headings << qs(h);
    m_lastRuns->setHeaderLabels(headings);
    m_lastRuns->setRootIsDecorated(false);
    m_lastRuns->setMinimumHeight(120);
    grid->addWidget(lastRunsLabel, 6, 0, 1, 3);
    grid->addWidget(m_lastRuns, 7, 0, 1, 3);
    grid->setRowStretch(7, 1);

    connect(m_save, &QPushButton::clicked, this, &SetupWindow::save);
    connect(m_test, &QPushButton::clicked, this, &SetupWindow::testConnections);
    connect(m_preview, &QPushButton::clicked, this, &SetupWindow::preview);
    connect(m_copy, &QPushButton::clicked, this, &SetupWindow::copyNow);
    connect(m_stop, &QPushButton::clicked, this, &SetupWindow::stop);
    connect(m_allow, &QPushButton::clicked, this, &SetupWindow::allowHeldRemovals);
    connect(m_scheduleSet, &QPushButton::clicked, this, &SetupWindow::setUpSchedule);
    connect(m_scheduleTime, &QLineEdit::returnPressed, this, &SetupWindow::setUpSchedule);
    connect(m_scheduleRemove, &QPushButton::clicked, this, &SetupWindow::removeSchedule);
    connect(m_edit, &QPushButton::clicked, this, &SetupWindow::openInEditor);
    connect(m_help, &QPushButton::clicked, this, &SetupWindow::openGuide);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    // These shortcuts belong to the window and work wherever the focus is, even while the matching
    // button is disabled. The slots therefore check the state themselves.
    auto *saveKey = new QShortcut(QKeySequence::Save, this);
    connect(saveKey, &QShortcut::activated, this, &SetupWindow::save);
    // Goes through close(), so Escape gets the same question about a running copy as the Close
    // button.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    auto *help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &SetupWindow::openGuide);

    // The callback only queues a call to deliver, so the delivered functions run in the window's
    // event loop whichever thread asked for it. Qt drops a queued call whose window has been
    // destroyed.
    m_background = std::make_unique<Background>([this] {
        QMetaObject::invokeMethod(this, [this] { m_background->deliver(); }, Qt::QueuedConnection);
    });
    m_schedule = std::make_unique<Detached>([this] {
        QMetaObject::invokeMethod(this, [this] { m_schedule->deliver(); }, Qt::QueuedConnection);
    });

    // From here the window takes the form's state. A Broken form leaves the fields and the work
    // buttons disabled and shows the editor button, since the file has to be repaired by hand
    // first.
    setValues(m_form.values());
    const bool broken = m_form.state() == SetupForm::State::Broken;
    m_message->setText(qs(m_form.message()));
    m_message->setVisible(!m_form.message().empty());
    m_edit->setVisible(broken);
    m_allow->setVisible(false);
    m_stop->setEnabled(false);
    setEditable(!broken);
    refreshLastRuns();
    refreshSchedule();
    // A disabled field cannot take the focus, so a broken file puts it on the editor button.
    // Otherwise the field list must contain dbplova.HostName, because at() throws for an id it
    // does not know.
    if (broken)
        m_edit->setFocus();
    else
        m_fields.at("dbplova.HostName")->setFocus();
}

SetupWindow::~SetupWindow()
{
    // The background functions capture this and use its members, so they must have returned before
    // the members go. The stop request comes first to keep the wait short.
    m_background->stop();
    m_background->wait();
}

// Makes the label and editor for one field and registers the editor under the field's id. Choice
// and Editable become combo boxes, and the other kinds a text line, with hidden characters for a
// password and a browse button for a file.
void SetupWindow::addField(QFormLayout *layout, const FormField &f)
{
    QWidget *editor = nullptr;
    QWidget *row = nullptr;
    using Kind = FormField::Kind;
    if (f.kind == Kind::Choice || f.kind == Kind::Editable) {
        auto *combo = new QComboBox(this);
        combo->setEditable(f.kind == Kind::Editable);
        for (const std::string &choice : f.choices)
            combo->addItem(qs(choice));
        editor = combo;
    } else {
        auto *line = new QLineEdit(this);
        if (f.kind == Kind::Password)
            line->setEchoMode(QLineEdit::Password);
        editor = line;
        if (f.kind == Kind::File) {
            auto *browse = new QToolButton(this);
            browse->setText(QStringLiteral("…"));
            browse->setToolTip(QStringLiteral("Choose the file"));
            browse->setObjectName(qs(f.id() + ".browse"));
            // The field is captured by value because f is a reference of the caller, while the
            // click can come at any time later.
            connect(browse, &QToolButton::clicked, this, [this, line, f] {
                const QString chosen =
                    QFileDialog::getOpenFileName(this, QString::fromStdString(f.key), line->text());
                // An empty name means that the dialog was cancelled; the path already in the field
                // stays.
                if (!chosen.isEmpty())
                    line->setText(chosen);
            });
            // A form row takes one widget, so the line and its button share a container. Only the
            // container goes into the layout; the name, the label's buddy and m_fields still refer
            // to the line, which holds the value.
            auto *box = new QWidget(this);
            auto *h = new QHBoxLayout(box);
            h->setContentsMargins(0, 0, 0, 0);
            line->setParent(box);
            browse->setParent(box);
            h->addWidget(line, 1);
            h->addWidget(browse);
            row = box;
        }
    }
    editor->setObjectName(qs(f.id()));
    editor->setToolTip(qs(f.key + " in [" + f.section + "]"));
    auto *label = new QLabel(qs(f.label), this);
    label->setBuddy(editor);
    layout->addRow(label, row ? row : editor);
    m_fields[f.id()] = editor;
}

QWidget *SetupWindow::field(const std::string &id) const
{
    // An unknown id gives null instead of an exception. setValues and refuse rely on this to pass
    // over ids that have no editor.
    const auto it = m_fields.find(id);
    return it == m_fields.end() ? nullptr : it->second;
}

QString SetupWindow::status() const
{
    return m_status->text();
}

FormValues SetupWindow::values() const
{
    // Reads what the editors show now, saved or not. startRun and setUpSchedule compare the result
    // with the form's own values to find unsaved changes.
    FormValues out;
    for (const auto &[id, widget] : m_fields) {
        if (auto *line = qobject_cast<QLineEdit *>(widget))
            out[id] = str(line->text());
        else if (auto *combo = qobject_cast<QComboBox *>(widget))
            out[id] = str(combo->currentText());
    }
    return out;
}

void SetupWindow::setValues(const FormValues &values)
{
    for (const auto &[id, value] : values) {
        // For an id without an editor both casts below give null, and the value is skipped.
        QWidget *widget = field(id);
        if (auto *line = qobject_cast<QLineEdit *>(widget)) {
            line->setText(qs(value));
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            if (combo->isEditable()) {
                combo->setCurrentText(qs(value));
                continue;
            }
            // A value the list does not have (TRUE for true) shows as written.
            if (combo->findText(qs(value)) < 0)
                combo->addItem(qs(value));
            combo->setCurrentIndex(combo->findText(qs(value)));
        }
    }
}

// Covers the fields, their browse buttons and the buttons that save or start work. Stop, Help,
// Close and the schedule buttons are left alone: they have to work during a run or follow their
// own state.
void SetupWindow::setEditable(bool editable)
{
    for (const auto &[id, widget] : m_fields)
        widget->setEnabled(editable);
    for (QToolButton *browse : findChildren<QToolButton *>())
        browse->setEnabled(editable);
    for (QPushButton *b : {m_save, m_test, m_preview, m_copy, m_allow})
        b->setEnabled(editable);
}

bool SetupWindow::busy() const
{
    return m_background->running();
}

bool SetupWindow::scheduleBusy() const
{
    return m_schedule->running();
}

// Switches the window between idle and working. m_copying must be set before the call with true,
// since it decides whether the test button stays usable, and the call with false clears it again.
void SetupWindow::setBusy(bool on)
{
    // The action's button has the focus when the work starts; disabled,
    // it passes the focus on, and gets it back when the work ends.
    if (on)
        m_focusBefore = QApplication::focusWidget();
    // This disables the test button along with the others, so the exception for it has to come
    // after.
    setEditable(!on);
    // The test's own button cancels it; Stop stops whatever runs.
    m_test->setEnabled(!on || !m_copying);
    m_stop->setEnabled(on);
    if (on)
        m_stop->setFocus();
    if (!on) {
        m_copying = false;
        // A button that was hidden or disabled in the meantime cannot take the focus back, and the
        // focus then stays where it is.
        if (m_focusBefore && m_focusBefore->isEnabled() && m_focusBefore->isVisible())
            m_focusBefore->setFocus();
    }
}

void SetupWindow::say(const QString &text, bool problem)
{
    m_status->setText(text);
    // The empty style sheet matters too: without it, a plain message after a problem would keep
    // the red, bold look.
    m_status->setStyleSheet(problem ? QStringLiteral("color: darkred; font-weight: bold") : QString());
}

void SetupWindow::refuse(const FieldError &error)
{
    // The message is shown even when the error names no field of this window; only then is there
    // nothing to focus. Selected text lets the operator type the correction over the wrong value.
    say(qs(error.message()), true);
    if (QWidget *widget = field(error.field())) {
        widget->setFocus(Qt::OtherFocusReason);
        if (auto *line = qobject_cast<QLineEdit *>(widget))
            line->selectAll();
    }
}

void SetupWindow::save()
{
    // Ctrl+S gets here even though the Save button is disabled, so a broken file is protected from
    // being overwritten here.
    if (m_form.state() == SetupForm::State::Broken)
        return;
    try {
        m_form.save(values());
        m_message->setVisible(false);
        // The namespace has to be written out: inside a QWidget member, plain render would find
        // QWidget::render.
        say(qs(korvaden::render(msg::kSetupSaved, {m_form.file()})));
    } catch (const FieldError &error) {
        refuse(error);
    } catch (const std::exception &error) {
        say(qs(errorMessage(error)), true);
    }
}

void SetupWindow::testConnections()
{
    if (m_background->running()) {
        // The same button cancels: told when the test gets to its next step.
        m_background->stop();
        m_test->setEnabled(false);
        m_stop->setEnabled(false);
        return;
    }
    Settings settings;
    try {
        // Tests the values as they stand in the fields, saved or not, unlike a run. A value the
        // form refuses ends the press before anything is cleared or locked.
        settings = m_form.check(values());
    } catch (const FieldError &error) {
        refuse(error);
        return;
    }
    m_results->clear();
    m_results->setRootIsDecorated(true);
    m_counts->clear();
    say(QStringLiteral("Testing the connections..."));
    m_test->setText(QStringLiteral("Cancel the &test"));
    setBusy(true);
    m_test->setEnabled(true);
    // The settings are captured by value, so the test works on the values checked at the press.
    // The stop flag is passed on to checkSetup, which is how a second press or the Stop button
    // reaches it.
    m_background->start([this, settings](const std::atomic<bool> &stop, const Background::Tell &tell) {
        Told told(tell, m_results);
        const SetupReport report = checkSetup(settings, &told, &stop);
        tell([this, report] {
            auto *roles = qobject_cast<QComboBox *>(field("copy.Role"));
            // Clearing the box loses the chosen role too, so it is read first and put back after
            // the site's roles are listed. The field copy.Role must be a combo box for this.
            const QString role = roles->currentText();
            roles->clear();
            for (const std::string &key : report.siteRoles)
                roles->addItem(qs(key));
            roles->setCurrentText(role);
            say(qs(report.verdict()), !report.ready());
            // Comes last, so the fields stay locked until the role list and the verdict are in
            // place.
            testEnded();
        });
    });
}

void SetupWindow::testEnded()
{
    m_test->setText(QStringLiteral("&Test connections"));
    setBusy(false);
}

void SetupWindow::addLine(const std::string &line, bool problem)
{
    auto *item = new QTreeWidgetItem(m_results, {qs(line)});
    if (problem)
        markProblem(item);
    m_results->scrollToItem(item);
}

void SetupWindow::runLines(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        addLine(line);
}

void SetupWindow::runProgress(const RunProgress &progress)
{
    // Counts in thousandths: a permille of 250 fills a quarter of the bar. Setting the range also
    // ends the moving "busy" display that startRun begins with.
    m_progress->setRange(0, 1000);
    m_progress->setValue(progress.permille());
    m_progress->setFormat(qs(progress.text()));
    m_progress->setTextVisible(true);
    m_progress->setVisible(true);
    say(qs(progress.text()));
}

void SetupWindow::preview()
{
    RunRequest request;
    request.mode = RunRequest::Mode::Preview;
    startRun(request);
}

void SetupWindow::copyNow()
{
    startRun(RunRequest{});
}

void SetupWindow::allowHeldRemovals()
{
    // m_held is filled by runEnded and emptied when the next run starts, so only removals held
    // back by the latest run can be allowed.
    if (m_held.empty() || busy())
        return;
    const QString question = qs(korvaden::render(msg::kSetupAllowConfirm, {std::to_string(m_held.size())}));
    if (QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    RunRequest request;
    // Copied into the request before startRun, which empties m_held. The permission travels with
    // this one request and is not stored in the settings.
    request.allowOnly = m_held;
    startRun(request);
}

// Starts a preview or a copy, which differ here only in the request's mode. It refuses while other
// work runs, for a broken form, and when the fields differ from the saved values, because the run
// would then use other settings than those on the screen.
void SetupWindow::startRun(RunRequest request)
{
    if (busy() || m_form.state() == SetupForm::State::Broken)
        return;
    // A run reads the saved file, as the nightly one does.
    if (m_form.state() != SetupForm::State::Loaded || values() != m_form.values()) {
        say(qs(korvaden::render(msg::kSetupSaveFirst)), true);
        return;
    }
    const bool previewing = request.mode == RunRequest::Mode::Preview;
    // Set before setBusy, which reads it: during a copy the test button is disabled, during a
    // preview it stays enabled and stops the preview. closeEvent asks its question only when this
    // is true.
    m_copying = !previewing;
    m_results->clear();
    // A run's lines stand in one list; the test's findings under their connection.
    m_results->setRootIsDecorated(false);
    m_counts->clear();
    // The ids and the Allow button belong to the previous outcome; left standing, they would offer
    // removals this run may no longer hold back.
    m_held.clear();
    m_allow->setVisible(false);
    // A range of 0 to 0 makes Qt show a moving bar without a value, until the first progress
    // report brings a real range.
    m_progress->setRange(0, 0);
    m_progress->setVisible(true);
    say(previewing ? QStringLiteral("Previewing...") : QStringLiteral("Copying..."));
    setBusy(true);
    m_background->start([this, request, settings = m_runs](const std::atomic<bool> &stopFlag,
                                                           const Background::Tell &tell) {
        // The captured request is const inside the lambda, so the stop pointer goes into a copy.
        // That copy lives as long as the background function, as does the use of the flag.
        RunRequest asked = request;
        asked.stop = &stopFlag;
        WindowRunObserver observer(*this, tell, asked.mode == RunRequest::Mode::Preview);
        std::vector<std::string> warnings;
        const RunOutcome outcome = windowRun(settings, asked, observer, &warnings);
        // Outcome and warnings are captured by value, since the function runs on the window's
        // thread, possibly after this one has returned.
        tell([this, outcome, warnings] {
            runEnded(outcome);
            // What could not be told of it (a mail not sent), after it.
            for (const std::string &warning : warnings)
                addLine(warning, true);
        });
    });
}

void SetupWindow::runEnded(const RunOutcome &outcome)
{
    for (const std::string &line : endLines(outcome))
        addLine(line);
    QStringList counts;
    for (const auto &[label, n] : outcomeCounts(outcome))
        counts << qs(label) + QStringLiteral(": ") + QString::number(n);
    m_counts->setText(counts.join(QStringLiteral(", ")));
    // An empty message means there is nothing to complain about: the summary is shown plainly.
    // Otherwise the message takes its place and is marked as a problem.
    const std::string message = outcomeMessage(outcome);
    say(qs(message.empty() ? summaryOf(outcome) : message), !message.empty());
    const std::vector<LeaverEntry> held = heldRemovals(outcome);
    // The lines below read the leavers report, so an outcome without one offers nothing to allow,
    // even if removals are listed as held.
    if (!held.empty() && outcome.leavers) {
        addLine("Held back (" + std::to_string(held.size()) + "):", true);
        for (const LeaverEntry &e : held) {
            // Remembers the id behind each line shown, so that what the Allow button later permits
            // is exactly what the operator could read here.
            m_held.push_back(e.id);
            addLine("  " + RunReport::leaverLine(*outcome.leavers, e));
        }
        m_allow->setText(QStringLiteral("Allow these %1 removals once").arg(held.size()));
        m_allow->setVisible(true);
    }
    m_progress->setVisible(false);
    // Before the focus moves to Allow: this call enables that button and gives the focus back to
    // the earlier one, so the other order would undo the move.
    setBusy(false);
    if (m_allow->isVisible())
        m_allow->setFocus();
    refreshLastRuns();
}

void SetupWindow::stop()
{
    // As SIGINT stops --copy: at the end of the unit in flight.
    if (!busy())
        return;
    // Only a request: the window stays busy until the work delivers its end. The button is
    // disabled so that the request is made once, and the final setBusy(false) leaves it so until
    // the next start.
    m_background->stop();
    m_stop->setEnabled(false);
    say(QStringLiteral("Stopping at the end of the students being written..."));
}

// Runs one piece of schedule work in the background, then shows the state found afterwards. Both
// buttons are off meanwhile; Remove comes back only if a nightly run is set up, Set up in either
// case.
void SetupWindow::scheduleWork(std::function<std::string()> work)
{
    m_scheduleSet->setEnabled(false);
    m_scheduleRemove->setEnabled(false);
    // Work and run settings are moved or copied into the function, so it reads no member of the
    // window while it runs; the widgets are touched only in the delivered part.
    m_schedule->start([this, work = std::move(work), runs = m_runs](const Background::Tell &tell) {
        const ScheduleWorkDone done = doScheduleWork(runs, work);
        tell([this, done] {
            const auto &[said, failed, state, stateText] = done;
            m_schedule->ended();
            m_scheduleState->setText(qs(stateText));
            if (state.set && !state.time.empty())
                m_scheduleTime->setText(qs(state.time));
            // A plain lookup with nothing to say leaves the status line as it is, so a message
            // about a test or a run is not wiped out.
            if (!said.empty())
                say(qs(said), failed);
            m_scheduleSet->setEnabled(true);
            m_scheduleRemove->setEnabled(state.set);
        });
    });
}

void SetupWindow::refreshSchedule()
{
    // The empty function stands for no change: only the state is looked up and shown.
    scheduleWork({});
}

void SetupWindow::setUpSchedule()
{
    // Enter in the time field gets here without the button, so disabling the button is not enough
    // to keep two pieces of schedule work apart.
    if (m_schedule->running())
        return;
    int hour = 0, minute = 0;
    // Blanks around the time are dropped before parsing, so " 02:30 " is read as "02:30". The
    // parsed numbers are used only if parsing succeeds.
    const std::string time = str(m_scheduleTime->text().trimmed());
    if (!parseScheduleTime(time, hour, minute)) {
        say(qs(korvaden::render(msg::kSetupScheduleBadTime, {time})), true);
        m_scheduleTime->setFocus();
        m_scheduleTime->selectAll();
        return;
    }
    // The nightly run reads the saved file, as a copy does.
    if (m_form.state() != SetupForm::State::Loaded || values() != m_form.values()) {
        say(qs(korvaden::render(msg::kSetupSaveFirst)), true);
        return;
    }
    // Built here, on the window's thread, and captured by value, so installing needs nothing from
    // the window.
    const ScheduleRequest request = scheduleRequestOf(m_runs, hour, minute);
    scheduleWork([request] { return installSchedule(request); });
}

void SetupWindow::removeSchedule()
{
    if (m_schedule->running())
        return;
    const std::string file = m_runs.settingsFile;
    scheduleWork([file] {
        // Without the namespace this name would mean the window's own slot, and the work would
        // call back into the window instead of removing the schedule.
        korvaden::removeSchedule(file);
        return korvaden::render(msg::kScheduleRemoved, {file});
    });
}

void SetupWindow::refreshLastRuns()
{
    m_lastRuns->clear();
    // The list is rebuilt from the log each time, at the start and after every run, so the window
    // keeps no second record that could differ from the file.
    const LastRuns last = lastRuns(m_runs.logFile, 10);
    for (const RunRecord &r : last.runs) {
        QStringList cells;
        for (const std::string &c : lastRunCells(r))
            cells << qs(c);
        new QTreeWidgetItem(m_lastRuns, cells);
    }
    // A log that cannot be read is said so; the window goes on.
    if (!last.failure.empty()) {
        auto *item = new QTreeWidgetItem(m_lastRuns, {qs(last.failure)});
        // Lets the message use the full width instead of being cut to the first column. The item
        // must already be in the tree for this to take effect.
        item->setFirstColumnSpanned(true);
        markProblem(item);
    }
    // After the rows are in, because the widths are measured from their contents.
    for (int i = 0; i < m_lastRuns->columnCount(); ++i)
        m_lastRuns->resizeColumnToContents(i);
}

void SetupWindow::openGuide()
{
    // The message names the guide that would not open, or, when none was found, the path derived
    // from the executable's own.
    const std::string guide = guideFile();
    if (guide.empty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(qs(guide))))
        say(qs(korvaden::render(msg::kSetupNoGuide, {guide.empty() ? guideFileOf(executablePath()) : guide})), true);
}

void SetupWindow::openInEditor()
{
    // The program itself, as the desktop entry's action starts it: it makes
    // nothing over a file that exists, and finds the editor.
    const QStringList arguments{QStringLiteral("--edit-settings"), QStringLiteral("--settings"), qs(m_form.file())};
    // Detached, so the editor outlives this window. A true result says only that the program
    // started; a later failure in it is not seen here.
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments))
        say(qs(korvaden::render(msg::kSetupNoEditor)), true);
}

void SetupWindow::closeEvent(QCloseEvent *event)
{
    // A copy is asked about first, then stopped as Stop stops it; a test
    // or a preview stops at its next step. The window goes at once; the
    // work settles behind it.
    if (m_copying && busy()
        && QMessageBox::question(this, windowTitle(), qs(korvaden::render(msg::kSetupCloseDuringRun)),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               != QMessageBox::Yes) {
        // The answer No, also the default button, keeps the window open and the copy running.
        event->ignore();
        return;
    }
    m_background->stop();
    // Hidden before the wait, which blocks this thread: a window still on the screen would look
    // frozen. The blocked event loop cannot run queued deliveries either, so they are fetched by
    // hand afterwards.
    hide();
    m_background->wait();
    // What the work told last (its end), so that the window is left as
    // the work left things.
    m_background->deliver();
    event->accept();
}
