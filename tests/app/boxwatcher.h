#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <ostream>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Answers the modal message boxes that appear while it lives: records what
// each one showed and presses its OK button, as an operator would.
class BoxWatcher {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QPointer<QWidget> owner;
        bool hadOwner = false;
        Qt::WindowModality modality = Qt::NonModal;
    };

    // `onBox` runs while a box is open, before OK is pressed.
    explicit BoxWatcher(std::function<void()> onBox = {}) : m_onBox(std::move(onBox))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    const QList<Seen> &seen() const { return m_seen; }

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_last)
            return;
        m_last = box;
        m_seen.append(Seen{box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                           box->parentWidget(), box->parentWidget() != nullptr,
                           box->windowModality()});
        if (m_onBox)
            m_onBox();
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    std::function<void()> m_onBox;
    QTimer m_timer;
    QList<Seen> m_seen;
    QPointer<QMessageBox> m_last;
};
