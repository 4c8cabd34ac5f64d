#pragma once

#include <string>
#include <string_view>

namespace korvaden {

// A text from the databases (a student's name, a login, a server's
// message) as the program shows it on the console and writes it in the run
// log, never as it is written to the site: every character that could
// change how the line reads is made visible as an escape, so that a line
// shown is always one line and says what it holds. The controls (C0, DEL
// and C1: U+0000-U+001F, U+007F-U+009F) and the characters that turn the
// direction or break the line (U+061C, U+200E-U+200F, U+2028-U+2029,
// U+202A-U+202E, U+2066-U+2069) are written \u{XXXX}, in upper-case hex; a
// byte that is not part of well-formed UTF-8 is written \xNN. Every other
// character is kept. The rules are in shownAsEscape() alone, in
// shownames.cpp.
std::string shownText(std::string_view text);

}  // namespace korvaden
