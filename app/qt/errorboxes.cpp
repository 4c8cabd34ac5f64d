/*
 * Shows an exception in a modal box and returns once the box is closed; the two functions differ
 * in caption and owner, and take their texts from boxtexts.h.
 */
#include "app/qt/errorboxes.h"

#include "app/boxtexts.h"

#include <QApplication>
#include <QMessageBox>

using namespace korvaden;

// Qt draws the boxes, and a Qt label breaks lines at "\n" on every platform.

void showStartupError(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kStartupErrorTitle),
                    QString::fromStdString(startupErrorText(error)), QMessageBox::Ok);
    // Left to itself, Qt would draw a message that looks like HTML as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void showEventError(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    QString::fromStdString(eventErrorText(errorMessage(error))), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
