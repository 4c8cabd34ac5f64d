#pragma once

#include <string>
#include <string_view>

// A text from the databases (a student's name, a login, a server's
// message) as the program shows it on the console and writes it in the run
// log: every character that could change how the line reads is made
// visible as an escape, so that a line shown is always one line and says
// what it holds. Today those are the C0 control bytes (below 0x20) and DEL
// (0x7F), each written as \xNN in upper-case hex; every other byte is kept.
// The rules are in shownAs() alone, in shownames.cpp.
std::string shownText(std::string_view text);
