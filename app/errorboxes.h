#pragma once

#include <QString>

#include <exception>

// The two ways an error reaches the operator: the "Application Error" box
// when the main window cannot be built, and the box the event loop shows
// when a button press fails. The texts are built by plain functions so that
// they can be checked without a screen.

// Title of the application, from the path of its executable: the file name,
// cut at its first ".", every character after the first in lower case.
QString applicationTitle(const QString &executablePath);

// Text of the event loop's box: the message, with "." appended when it is
// not empty and its last character's code is above that of ".".
QString eventErrorText(const QString &message);

// The module whose code holds an address, and the address's offset from
// the module's load address. An unknown address gives the executable.
struct CodeLocation {
    QString module;       // file name only
    quintptr offset = 0;
};
CodeLocation locateCode(const void *address);

// Text of the "Application Error" box, at most 1024 characters.
QString startupErrorText(const QString &typeName, const QString &module, quintptr offset,
                         const QString &message);
QString startupErrorText(const std::exception &error);

// The message of any error: Error's own, or what() of other exceptions.
QString errorMessage(const std::exception &error);

// Shows the "Application Error" box (no owner, modal to the whole
// application) and returns when the operator has pressed OK.
void showStartupError(const std::exception &error);

// Shows the event loop's box, owned by the active window and captioned
// with the application's name, and returns after OK.
void showEventError(const std::exception &error);
