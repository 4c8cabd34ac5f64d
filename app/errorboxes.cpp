/*
 * Turns an exception into the text of a modal message box and shows it. A start-up failure is
 * described by the exception's type name, the module and offset it was raised at, and its message;
 * a failure in the event loop shows the message alone. Both take the message from errorMessage.
 * locateCode asks QCoreApplication for the executable's path, so the application object must exist
 * before a start-up error is put into words.
 */
#include "errorboxes.h"

#include "error.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Qt draws the boxes, and a Qt label breaks lines at "\n" on every platform.
constexpr QChar kLineBreak = u'\n';
constexpr qsizetype kStartupTextLimit = 1024;

QString executableFileName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

QString applicationTitle(const QString &executablePath)
{
    qsizetype separator = executablePath.lastIndexOf(u'/');
#if defined(Q_OS_WIN)
    separator = std::max(separator, executablePath.lastIndexOf(u'\\'));
#endif
    // Without a separator lastIndexOf gives -1, so the cut starts at 0 and keeps the whole string.
    // "/opt/KorVaden.bin.exe" becomes "KorVaden.bin.exe", then "KorVaden", then "Korvaden".
    QString title = executablePath.mid(separator + 1);
    const qsizetype dot = title.indexOf(u'.');
    if (dot >= 0)
        title.truncate(dot);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString eventErrorText(const QString &message)
{
    // Character codes are compared: "Failed?" becomes "Failed?.", while "Failed!" and "(failed)"
    // stay as they are.
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

CodeLocation locateCode(const void *address)
{
    CodeLocation location{executableFileName(), 0};
    if (!address)
        return location;
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    // The module's reference count is left unchanged, so there is no handle to release afterwards.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                               | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
        wchar_t path[MAX_PATH + 1] = {};
        const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
        if (length > 0)
            location.module = QFileInfo(QString::fromWCharArray(path, int(length))).fileName();
        // A module handle on Windows is the module's load address, so the difference is the offset
        // within it.
        location.offset = reinterpret_cast<quintptr>(address) - reinterpret_cast<quintptr>(module);
    }
#else
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fbase) {
        // The main program may be reported without a name.
        if (info.dli_fname && *info.dli_fname)
            location.module = QFileInfo(QFile::decodeName(info.dli_fname)).fileName();
        location.offset = reinterpret_cast<quintptr>(address) - reinterpret_cast<quintptr>(info.dli_fbase);
    }
#endif
    return location;
}

QString startupErrorText(const QString &typeName, const QString &module, quintptr offset,
                         const QString &message)
{
    const QString period = !message.isEmpty() && !message.endsWith(u'.') ? QStringLiteral(".") : QString();
    // Passing all three strings to one arg call fills the places in a single pass, so a "%1"
    // inside a module name stays plain text. Offset 0x1a2b prints as "00001A2B"; a longer one
    // keeps all its digits.
    QString text = QStringLiteral("Exception %1 in module %2 at %3.").arg(typeName, module,
        QStringLiteral("%1").arg(offset, 8, 16, QLatin1Char('0')).toUpper());
    text += kLineBreak + message + period + kLineBreak;
    // The location comes first, so a long message loses its own end.
    text.truncate(kStartupTextLimit);
    return text;
}

QString errorMessage(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const Error *>(&error))
        return own->message();
    return QString::fromLocal8Bit(error.what());
}

QString startupErrorText(const std::exception &error)
{
    const auto *own = dynamic_cast<const Error *>(&error);
    // Exceptions not derived from Error carry no raise address: they are reported at the
    // executable, offset 00000000.
    const CodeLocation where = locateCode(own ? own->raiseAddress() : nullptr);
    return startupErrorText(errorTypeName(error), where.module, where.offset, errorMessage(error));
}

void showStartupError(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"),
                    startupErrorText(error), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void showEventError(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    eventErrorText(errorMessage(error)), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
