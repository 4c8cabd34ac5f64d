#pragma once

#include "app/background.h"
#include "app/setupform.h"

#include <QWidget>

#include <map>
#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// The setup window of the Linux program: the settings file as a form (see
// SetupForm) with the actions an office needs beside it, each told in the
// window itself. Long work (the test of the connections) runs in the
// background: the window repaints, moves and can cancel it. It opens no
// connection on its own thread.
class SetupWindow : public QWidget {
    Q_OBJECT

public:
    // `title`: the application title ("korvaden"); the window is "<title> setup".
    SetupWindow(korvaden::SetupForm form, const std::string &title);
    ~SetupWindow() override;

    // The field of `id` ("dbplova.Port"): a QLineEdit or a QComboBox.
    QWidget *field(const std::string &id) const;
    const korvaden::SetupForm &form() const { return m_form; }
    // What the window says of the last action.
    QString status() const;

    void save();
    void testConnections();
    void openGuide();
    void openInEditor();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void addField(class QFormLayout *layout, const korvaden::FormField &field);
    korvaden::FormValues values() const;
    void setValues(const korvaden::FormValues &values);
    // Every field and action off (the file does not load) or on.
    void setEditable(bool editable);
    void say(const QString &text, bool problem = false);
    // Focuses the field a message names and shows the message.
    void refuse(const korvaden::FieldError &error);
    void testEnded();

    korvaden::SetupForm m_form;
    std::map<std::string, QWidget *> m_fields;
    QLabel *m_message = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_help = nullptr;
    QPushButton *m_edit = nullptr;
    QPushButton *m_close = nullptr;
    QProgressBar *m_progress = nullptr;
    QTreeWidget *m_results = nullptr;
    // Last so that it goes first: its work may still tell the window.
    std::unique_ptr<korvaden::Background> m_background;
};
