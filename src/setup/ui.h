// How the program speaks to a user outside host mode: lines on a console, or a
// message box when there is none. One implementation per system (ui_posix.cc,
// ui_windows.cc). Used from the main thread only.
#pragma once

#include <string>

namespace tavik {

inline constexpr const char* kMessageTitle = "Quillmere helper";

// Whether console output is possible, attaching to the parent's console where the
// system needs that (Windows: standard output already leads somewhere, or
// AttachConsole(ATTACH_PARENT_PROCESS) and "CONOUT$" succeed).
bool attachConsole();

// Set once by the mode selection from attachConsole(), before any console command.
void setHasConsole(bool value);
bool hasConsole();

// A modal message box with an error or information icon; returns when closed.
// Where the system has no message box to show (Linux without a display or a dialog
// program), the text goes to standard error.
void showMessage(const std::string& title, const std::string& text, bool error);

// One message to the user: nothing when quiet and not an error; on a console the
// text without its trailing line feeds plus one line feed, to standard error for an
// error and standard output otherwise; without a console a message box titled
// kMessageTitle with the text unchanged.
void say(const std::string& text, bool error, bool quiet);

}  // namespace tavik
