#pragma once

#include <exception>

// The two ways an error reaches the operator in the Qt shell: the
// "Application Error" box when the main window cannot be built, and the box
// the event loop shows when a button press fails. Their texts come from
// boxtexts.h.

// Shows the "Application Error" box (no owner, modal to the whole
// application) and returns when the operator has pressed OK.
void showStartupError(const std::exception &error);

// Shows the event loop's box, owned by the active window and captioned
// with the application's name, and returns after OK.
void showEventError(const std::exception &error);
