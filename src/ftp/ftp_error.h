// FTP replies as errors. A reply code that a command does not expect becomes an error
// that says, by its kind or its own wire code, what the user is told of it, and that
// keeps the reply (ftpReplyData) for the FTP code that decides by reply code: which
// connection is still usable, what a failed TLS start or restart means.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

// The reply an FTP reply error keeps as its payload.
struct ftpReplyData {
  int code = 0;      // three-digit reply code
  std::string text;  // reply text; lines of a multi-line reply joined by '\n'
};

// An error for the reply, whose text is "<code> <text>", the way servers write it,
// and which holds the reply. What the user is told depends on the code alone, with R
// the reply text after cleanFTPText:
//   421: opError "session" "The server closed the connection (R)."
//   452, 552: opError "generic" "The server has no more room: R"
//   530, 532: kind kAuthRefused (the reply text is not shown)
//   550: opError "generic" "The server says no (550): R"
//   553: opError "generic" "The server does not accept this name: R"
//   any other: opError "generic" "The server answered <code>: R"
error ftpReplyError(int code, std::string text);

// The FTP reply in err's chain (its code and text), or null.
const ftpReplyData* ftpReplyOf(const error& err);

// An FTP reply text on one line (line feeds become blanks), trimmed of white space at
// both ends; "no details" when nothing is left. Cut like cutLongText(), but other
// white space stays as sent.
std::string cleanFTPText(std::string_view text);

}  // namespace tavik
