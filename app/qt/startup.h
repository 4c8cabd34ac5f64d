#pragma once

#include <optional>
#include <string>
#include <vector>

// The program from start to exit, on the application object that must
// already exist: title, command line, settings, the main window built and
// shown, the event loop, the window destroyed. Returns the exit code: 0 after
// the window was closed, 1 when start-up failed (after the "Application
// Error" box). `arguments` are the command line (UTF-8) with the program
// first.
int runKorvaden(const std::vector<std::string> &arguments);

// --help and --version: prints the text and returns 0, before any window
// system is touched. Nullopt for every other command line.
std::optional<int> printOnlyRun(const std::vector<std::string> &arguments);
