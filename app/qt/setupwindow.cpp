#include "app/qt/setupwindow.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "sync/check/setupcheck.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QComboBox>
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
    Told(const Background::Tell &tell, QTreeWidget *results) : m_tell(tell), m_results(results) {}
    void section(const std::string &title) override
    {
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
            if (results->topLevelItemCount() == 0)
                return;
            QTreeWidgetItem *section = results->topLevelItem(results->topLevelItemCount() - 1);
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

SetupWindow::SetupWindow(SetupForm form, const std::string &title) : QWidget(nullptr), m_form(std::move(form))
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
    QVBoxLayout *side = new QVBoxLayout;
    for (const FormField &f : setupFields()) {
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
    m_save = button("save", QStringLiteral("Save (Ctrl+S)"));
    m_test = button("test", QStringLiteral("&Test connections"));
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
    auto *copy = new QShortcut(QKeySequence::Copy, m_results, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, [this] {
        QStringList lines;
        for (QTreeWidgetItem *item : m_results->selectedItems())
            lines << item->text(0);
        QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
    });
    grid->addWidget(m_results, 4, 0, 1, 3);
    grid->setRowStretch(4, 1);

    connect(m_save, &QPushButton::clicked, this, &SetupWindow::save);
    connect(m_test, &QPushButton::clicked, this, &SetupWindow::testConnections);
    connect(m_edit, &QPushButton::clicked, this, &SetupWindow::openInEditor);
    connect(m_help, &QPushButton::clicked, this, &SetupWindow::openGuide);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    auto *saveKey = new QShortcut(QKeySequence::Save, this);
    connect(saveKey, &QShortcut::activated, this, &SetupWindow::save);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    auto *help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &SetupWindow::openGuide);

    m_background = std::make_unique<Background>([this] {
        QMetaObject::invokeMethod(this, [this] { m_background->deliver(); }, Qt::QueuedConnection);
    });

    setValues(m_form.values());
    const bool broken = m_form.state() == SetupForm::State::Broken;
    m_message->setText(qs(m_form.message()));
    m_message->setVisible(!m_form.message().empty());
    m_edit->setVisible(broken);
    setEditable(!broken);
    if (broken)
        m_edit->setFocus();
    else
        m_fields.at("dbplova.HostName")->setFocus();
}

SetupWindow::~SetupWindow()
{
    m_background->stop();
    m_background->wait();
}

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
            connect(browse, &QToolButton::clicked, this, [this, line, f] {
                const QString chosen =
                    QFileDialog::getOpenFileName(this, QString::fromStdString(f.key), line->text());
                if (!chosen.isEmpty())
                    line->setText(chosen);
            });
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
    const auto it = m_fields.find(id);
    return it == m_fields.end() ? nullptr : it->second;
}

QString SetupWindow::status() const
{
    return m_status->text();
}

FormValues SetupWindow::values() const
{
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

void SetupWindow::setEditable(bool editable)
{
    for (const auto &[id, widget] : m_fields)
        widget->setEnabled(editable);
    for (QToolButton *browse : findChildren<QToolButton *>())
        browse->setEnabled(editable);
    m_save->setEnabled(editable);
    m_test->setEnabled(editable);
}

void SetupWindow::say(const QString &text, bool problem)
{
    m_status->setText(text);
    m_status->setStyleSheet(problem ? QStringLiteral("color: darkred; font-weight: bold") : QString());
}

void SetupWindow::refuse(const FieldError &error)
{
    say(qs(error.message()), true);
    if (QWidget *widget = field(error.field())) {
        widget->setFocus(Qt::OtherFocusReason);
        if (auto *line = qobject_cast<QLineEdit *>(widget))
            line->selectAll();
    }
}

void SetupWindow::save()
{
    if (m_form.state() == SetupForm::State::Broken)
        return;
    try {
        m_form.save(values());
        m_message->setVisible(false);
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
        return;
    }
    Settings settings;
    try {
        settings = m_form.check(values());
    } catch (const FieldError &error) {
        refuse(error);
        return;
    }
    m_results->clear();
    say(QStringLiteral("Testing the connections..."));
    m_test->setText(QStringLiteral("Cancel the &test"));
    m_background->start([this, settings](const std::atomic<bool> &stop, const Background::Tell &tell) {
        Told told(tell, m_results);
        const SetupReport report = checkSetup(settings, &told, &stop);
        tell([this, report] {
            auto *roles = qobject_cast<QComboBox *>(field("copy.Role"));
            const QString role = roles->currentText();
            roles->clear();
            for (const std::string &key : report.siteRoles)
                roles->addItem(qs(key));
            roles->setCurrentText(role);
            say(qs(report.verdict()), !report.ready());
            testEnded();
        });
    });
}

void SetupWindow::testEnded()
{
    m_test->setText(QStringLiteral("&Test connections"));
    m_test->setEnabled(true);
}

void SetupWindow::openGuide()
{
    const std::string guide = guideFile();
    if (guide.empty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(qs(guide))))
        say(qs(korvaden::render(msg::kSetupNoGuide, {guide.empty() ? guideFileOf(executablePath()) : guide})), true);
}

void SetupWindow::openInEditor()
{
    // The program itself, as the desktop entry's action starts it: it makes
    // nothing over a file that exists, and finds the editor.
    const QStringList arguments{QStringLiteral("--edit-settings"), QStringLiteral("--settings"), qs(m_form.file())};
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments))
        say(qs(korvaden::render(msg::kSetupNoEditor)), true);
}

void SetupWindow::closeEvent(QCloseEvent *event)
{
    // A test still running stops at its next step; the window goes now.
    m_background->stop();
    hide();
    m_background->wait();
    event->accept();
}
