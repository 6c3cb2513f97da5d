// The text formats of FTP: control-connection replies, MLSD/MLST fact lines and the
// LIST line formats servers actually send (Unix `ls -l`, DOS/IIS).
//
// Everything a server sends is bounded here: a line, a reply and its line count have
// fixed limits, and what exceeds them is an error, never an unbounded buffer. The
// parsers are pure functions; a lineReader belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik {

// Longest line accepted from a server, control or listing, without its line end.
inline constexpr std::size_t kFtpMaxLineBytes = 8 * 1024;
// Bounds of one (multi-line) reply.
inline constexpr std::size_t kFtpMaxReplyLines = 1000;
inline constexpr std::size_t kFtpMaxReplyBytes = 64 * 1024;

// A source of bytes with Conn::read's contract: a count > 0, endOfStreamError() at the
// end, or the failure.
using byteSource = std::function<result<std::size_t>(std::span<std::byte>)>;

// Splits a byte stream into lines ending in LF or CRLF (the CR is dropped), holding at
// most one bounded line in memory.
class lineReader {
 public:
  struct line {
    std::string text;        // without its line end; cut to maxLine bytes when tooLong
    bool tooLong = false;    // the line was longer than maxLine; the rest was skipped
    bool terminated = true;  // false for a last line that the stream ended inside
  };

  explicit lineReader(byteSource source, std::size_t maxLine = kFtpMaxLineBytes);

  // The next line. At the end of the stream: a last unterminated line first (with
  // terminated false), then endOfStreamError(). A failure of the source is returned
  // as it came; the reader is not usable after one.
  result<line> next();

  // Bytes received but not yet returned as lines. After "AUTH TLS" there must be
  // none: anything the server sent ahead of the TLS handshake would otherwise be read
  // as if it had come over TLS.
  std::size_t buffered() const { return end_ - begin_; }

  // Whether bytes are buffered, after one read from `arrived` (a source that never
  // waits and gives 0 when nothing has come) when none were. Fails with that read's
  // failure, endOfStreamError() at the end of the stream.
  result<bool> poll(const byteSource& arrived);

 private:
  void compact();
  status fill();

  byteSource source_;
  std::size_t maxLine_;
  std::vector<std::byte> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

// One reply of the control connection.
struct ftpReply {
  int code = 0;
  // The raw lines without line ends, "NNN-" / "NNN " prefixes still in place.
  std::vector<std::string> lines;

  // The reply's text: the first line without its "NNN-" (or "NNN ") prefix, inner
  // lines exactly as sent, the last line without its "NNN " prefix, joined by '\n'.
  // A single-line reply gives just its text after the code.
  std::string text() const;
  // The lines between the first and the last (a multi-line reply's body).
  std::span<const std::string> innerLines() const;
};

// Reads one complete reply: "ddd text" or "ddd-text" ... "ddd text" (same code).
// Fails with a plain error for a malformed first line (not three digits, the first
// 1 to 5, then a space, a dash or nothing), for a line over kFtpMaxLineBytes and for a
// reply over kFtpMaxReplyLines lines or kFtpMaxReplyBytes bytes; with
// unexpectedEndOfStreamError() when the stream ends inside a reply, and with
// endOfStreamError() when it ends before one. After any failure the stream position
// is unknown: the caller must not read another reply from it.
result<ftpReply> readReply(lineReader& reader);

// What a listing line names.
enum class ftpEntryType { file, folder, link };

// One entry of a listing (MLSD, MLST or LIST).
struct ftpEntry {
  std::string name;
  ftpEntryType type = ftpEntryType::file;
  std::int64_t size = 0;               // as listed; 0 when the listing gave none
  std::optional<std::int64_t> timeMs;  // ms since 1970-01-01 UTC; none when not listed
  std::string target;                  // a link's target, when LIST gives it
  // MLSD's "cdir" or "pdir": the listed folder itself or its parent, never an entry of
  // it, whatever name it carries ("." or a full path such as "/pub").
  bool selfOrParent = false;

  bool operator==(const ftpEntry&) const = default;
};

// A MLSD line or the facts line of a MLST reply: "fact=value;...; name". Fact names
// and the type values are case-insensitive; type dir/cdir/pdir is a folder (cdir and
// pdir also selfOrParent); a link
// where the type is "OS.unix=symlink" or "OS.unix=slink:TARGET" (target kept) or the
// "unix.mode" fact has the link type bits (0120000); anything else (or none) a file; size from
// "size" or else "sizd"; time from "modify" (YYYYMMDDHHMMSS[.fraction], UTC). The name is
// everything after the first space. None when the line has no space or a fact without '='.
std::optional<ftpEntry> parseMLSDLine(std::string_view line);

// A LIST line in Unix `ls -l` form (with a year or with a time of day; links as
// "name -> target"; device files with "major, minor" for a size) or DOS/IIS form
// ("01-15-23  10:30AM  <DIR>  name"). A time without a year is the most recent such
// date that is not more than a day after `now` (servers list their local time); all
// times are taken as UTC. None for lines of neither form ("total 12", garbage).
std::optional<ftpEntry> parseListLine(std::string_view line,
                                      std::chrono::system_clock::time_point now);

}  // namespace tavik
