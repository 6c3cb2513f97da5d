/*
 * Drives the listing parsers, the line reader and the reply reader with fixed text and compares
 * the results with expected values. The two listing parsers are pure, so their tests are tables of
 * a line and the entry, or none, that it must give. The stream tests put an in-memory byte source
 * under a lineReader, and readReply pulls its lines from that reader, so bytes pass through the
 * same layers as on a connection. Small read sizes make lines and line ends fall across reads.
 * Dates go through one helper, and "now" is passed in, so no result depends on the machine's
 * clock.
 */
#include "ftp/ftp_parse.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavik {
namespace {

using std::chrono::system_clock;
using entryType = ftpEntryType;

// Milliseconds since the epoch of a UTC date and time.
std::int64_t ms(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  using namespace std::chrono;
  // Pure calendar arithmetic with no time zone, so results are the same on any machine. Dates
  // before 1970 come out negative, which the 1960 row relies on: adding 500 there moves the time
  // forward, towards the epoch.
  auto date = sys_days(year_month_day(year(y), month(mo), day(d)));
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h) + minutes(mi) + seconds(s))
      .count();
}

system_clock::time_point at(std::int64_t millis) {
  return system_clock::time_point(std::chrono::milliseconds(millis));
}

// Hands out `data` in pieces of at most `step` bytes, like a network stream would.
byteSource memorySource(std::string data, std::size_t step = 7) {
  // The position is shared because a byteSource is a copyable std::function: copies continue from
  // one place instead of each replaying the data. It also lets the lambda, whose call operator is
  // const, advance it.
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos, step](std::span<std::byte> buf) -> result<std::size_t> {
    // The end is reported as an error, since the source contract allows no count of 0. The
    // position stays at the end, so further reads fail the same way.
    if (*pos >= data.size()) return fail(endOfStreamError());
    // The smallest of three bounds: room in the buffer, the step, and what is left. With the
    // default step, 10 bytes arrive as 7 and then 3 if the buffer has room for them.
    std::size_t n = std::min({buf.size(), step, data.size() - *pos});
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// ---- MLSD -------------------------------------------------------------------

struct mlsdCase {
  const char* line;
  // None means the whole line is refused. A fact with an unusable value is a different case: the
  // entry is still expected, with that field at its default.
  std::optional<ftpEntry> want;
};

// Expected entries are written in field order: name, type, size, time, target, selfOrParent. Rows
// with a bad size or date expect 0 or no time, so one bad fact must not lose the file.
TEST(ParseMLSD, Lines) {
  const mlsdCase cases[] = {
      {"type=file;size=1234;modify=20230115103000;perm=r; notes.txt",
       ftpEntry{"notes.txt", entryType::file, 1234, ms(2023, 1, 15, 10, 30), ""}},
      {"type=dir;modify=20230115103000.250; sub dir",
       ftpEntry{"sub dir", entryType::folder, 0, ms(2023, 1, 15, 10, 30) + 250, ""}},
      {"Type=CDir;Sizd=4096; .", ftpEntry{".", entryType::folder, 4096, std::nullopt, "", true}},
      {"TYPE=pdir; ..", ftpEntry{"..", entryType::folder, 0, std::nullopt, "", true}},
      // The folder itself by its full path, as some servers list it.
      {"type=cdir;modify=20230115103000; /pub/victim",
       ftpEntry{"/pub/victim", entryType::folder, 0, ms(2023, 1, 15, 10, 30), "", true}},
      // Links, which servers list although RFC 3659 names no type for them.
      {"type=OS.unix=slink:/target;size=7; link",
       ftpEntry{"link", entryType::link, 7, std::nullopt, "/target"}},
      {"size=3;type=OS.unix=symlink;UNIX.mode=0777; link-to-dir",
       ftpEntry{"link-to-dir", entryType::link, 3, std::nullopt, ""}},
      {"type=os.UNIX=SLINK; bare slink",
       ftpEntry{"bare slink", entryType::link, 0, std::nullopt, ""}},
      {"type=file;unix.mode=0120777;size=9; by mode",
       ftpEntry{"by mode", entryType::link, 9, std::nullopt, ""}},
      {"type=file;unix.mode=0644; plain mode",
       ftpEntry{"plain mode", entryType::file, 0, std::nullopt, ""}},
      {"type=dir;UNIX.mode=040755; dir mode",
       ftpEntry{"dir mode", entryType::folder, 0, std::nullopt, ""}},
      {"type=OS.unix=chr-13/29; device", ftpEntry{"device", entryType::file, 0, std::nullopt, ""}},
      {"size=5; no type", ftpEntry{"no type", entryType::file, 5, std::nullopt, ""}},
      {"type=file;size=10;sizd=99; size wins",
       ftpEntry{"size wins", entryType::file, 10, std::nullopt, ""}},
      {"type=file;modify=2023011510; short time",
       ftpEntry{"short time", entryType::file, 0, std::nullopt, ""}},
      {"type=file;modify=20231345103000; bad month",
       ftpEntry{"bad month", entryType::file, 0, std::nullopt, ""}},
      {"type=file;modify=19600101000000.5; old",
       ftpEntry{"old", entryType::file, 0, ms(1960, 1, 1) + 500, ""}},
      {"type=file;size=abc; bad size", ftpEntry{"bad size", entryType::file, 0, std::nullopt, ""}},
      {"type=file;size=99999999999999999999; overflow",
       ftpEntry{"overflow", entryType::file, 0, std::nullopt, ""}},
      {"type=file; name;with; semicolons",
       ftpEntry{"name;with; semicolons", entryType::file, 0, std::nullopt, ""}},
      {" bare name", ftpEntry{"bare name", entryType::file, 0, std::nullopt, ""}},
      {"type=file;", std::nullopt},
      {"typefile; name", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals covers both outcomes: two empty ones are equal, an empty and a filled
    // one are not. Entries compare field by field, so a stray target or selfOrParent also fails
    // the row.
    EXPECT_EQ(parseMLSDLine(c.line), c.want) << c.line;
  }
}

// ---- LIST -------------------------------------------------------------------

struct listCase {
  const char* line;
  std::optional<ftpEntry> want;
};

TEST(ParseList, UnixAndDOSLines) {
  // Picked so that dates without a year fall on both sides of the one-day allowance. Mar 11 09:00
  // is 21 hours ahead and stays in 2024, while Apr 01 is three weeks ahead and so becomes 2023.
  // Feb 29 exists in this year and is already past.
  const auto now = at(ms(2024, 3, 10, 12, 0));
  // The DOS rows also fix the clock and century rules: 12:05AM is 00:05, 12:00PM stays 12:00,
  // 10:30PM is 22:30, and the two-digit years 99 and 21 mean 1999 and 2021.
  const listCase cases[] = {
      {"drwxr-xr-x 2 user group 4096 Jan 15 10:30 docs",
       ftpEntry{"docs", entryType::folder, 4096, ms(2024, 1, 15, 10, 30), ""}},
      {"-rw-r--r-- 1 user group 1234 Jan 15  2023 report 2023.pdf",
       ftpEntry{"report 2023.pdf", entryType::file, 1234, ms(2023, 1, 15), ""}},
      {"-rw-r--r--   1 ftp      ftp        99 Mar 11 09:00 tomorrow",
       ftpEntry{"tomorrow", entryType::file, 99, ms(2024, 3, 11, 9, 0), ""}},
      {"-rw-r--r-- 1 u g 5 Apr 01 09:00 april",
       ftpEntry{"april", entryType::file, 5, ms(2023, 4, 1, 9, 0), ""}},
      {"-rw-r--r-- 1 u g 5 Dec 31 23:59 new year",
       ftpEntry{"new year", entryType::file, 5, ms(2023, 12, 31, 23, 59), ""}},
      {"-rw-r--r-- 1 u g 5 Feb 29 10:00 leap",
       ftpEntry{"leap", entryType::file, 5, ms(2024, 2, 29, 10, 0), ""}},
      {"lrwxrwxrwx 1 root root 7 Jan 15 2023 bin -> usr/bin",
       ftpEntry{"bin", entryType::link, 7, ms(2023, 1, 15), "usr/bin"}},
      {"lrwxrwxrwx 1 root root 7 Jan 15 2023 no arrow",
       ftpEntry{"no arrow", entryType::link, 7, ms(2023, 1, 15), ""}},
      {"crw-rw---- 1 root tty 4, 64 Jan 15 2023 tty0",
       ftpEntry{"tty0", entryType::file, 0, ms(2023, 1, 15), ""}},
      {"prw-r--r-- 1 u g 0 Jan 15 2023 fifo",
       ftpEntry{"fifo", entryType::file, 0, ms(2023, 1, 15), ""}},
      {"-rw-r--r-- 1 owner 1234 Jan 15 2023 no group",
       ftpEntry{"no group", entryType::file, 1234, ms(2023, 1, 15), ""}},
      {"-rw-r--r-- 1 John Doe staff 1234 Jan 15 2023 spaced owner",
       ftpEntry{"spaced owner", entryType::file, 1234, ms(2023, 1, 15), ""}},
      {"-rw-r--r--+ 1 u g 1 jan 15 2023 acl",
       ftpEntry{"acl", entryType::file, 1, ms(2023, 1, 15), ""}},
      {"-rw-r--r-- 1 u g 1 Jan 15 2023  leading blank",
       ftpEntry{" leading blank", entryType::file, 1, ms(2023, 1, 15), ""}},
      {"-rw-r--r-- 1 u g 8589934592 Jan 15 2023 big",
       ftpEntry{"big", entryType::file, 8589934592, ms(2023, 1, 15), ""}},
      {"01-15-23  10:30AM       <DIR>          Program Files",
       ftpEntry{"Program Files", entryType::folder, 0, ms(2023, 1, 15, 10, 30), ""}},
      {"01-15-2023  10:30PM                 1234 setup.exe",
       ftpEntry{"setup.exe", entryType::file, 1234, ms(2023, 1, 15, 22, 30), ""}},
      {"12-31-99  12:05AM  1 y2k", ftpEntry{"y2k", entryType::file, 1, ms(1999, 12, 31, 0, 5), ""}},
      {"07-04-21  12:00PM  2 noon",
       ftpEntry{"noon", entryType::file, 2, ms(2021, 7, 4, 12, 0), ""}},
      {"07-04-2021  18:45  3 24h", ftpEntry{"24h", entryType::file, 3, ms(2021, 7, 4, 18, 45), ""}},
      {"total 12", std::nullopt},
      {"", std::nullopt},
      {"drwxr-xr-x 2 user group 4096 Jan 15 10:30", std::nullopt},
      {"drwxr-xr-x 2 user group 4096 Foo 15 10:30 name", std::nullopt},
      {"drwxr-xr-x 2 user group 4096 Jan 32 10:30 name", std::nullopt},
      {"drwxr-xr-x 2 user group 4096 Jan 15 25:30 name", std::nullopt},
      {"xrwxr-xr-x 2 user group 4096 Jan 15 10:30 name", std::nullopt},
      {"-rw-r--r-- 1 u g 1 Feb 30 2023 no such day", std::nullopt},
      {"13-15-23  10:30AM  1 bad month", std::nullopt},
      {"01-15-23  13:30PM  1 bad hour", std::nullopt},
      {"01-15-23  10:30AM  <FILE> what", std::nullopt},
      {"01-15-23  10:30AM  12", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseListLine(c.line, now), c.want) << c.line;
  }
}

TEST(ParseList, DateWithoutYearNearTheTurnOfTheYear) {
  // On New Year's morning, yesterday evening is last year; a server clock a few hours
  // ahead of UTC still gives this year.
  const auto now = at(ms(2024, 1, 1, 8, 0));
  // Dec 31 of 2024 would be almost a year after now, so the year has to step back to 2023.
  auto e = parseListLine("-rw-r--r-- 1 u g 1 Dec 31 22:00 f", now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timeMs, ms(2023, 12, 31, 22, 0));
  // 20:00 is twelve hours after now, within the allowed day, so the year must not step back
  // although the time is in the future.
  e = parseListLine("-rw-r--r-- 1 u g 1 Jan 01 20:00 f", now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timeMs, ms(2024, 1, 1, 20, 0));
  // Feb 29 listed in a year without one is the last leap year's.
  e = parseListLine("-rw-r--r-- 1 u g 1 Feb 29 10:00 f", at(ms(2023, 6, 1)));
  // Stepping back one year is not enough here: 2023, 2022 and 2021 have no Feb 29, so the search
  // has to reach 2020.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timeMs, ms(2020, 2, 29, 10, 0));
}

// ---- lines and replies ------------------------------------------------------

TEST(LineReader, SplitsOnLFAndCRLFAndBoundsLines) {
  // 100 bytes over the limit: the reader has to cut the text and also skip the remainder, or the
  // leftover x's would show up as a line of their own before "after".
  std::string longLine(kFtpMaxLineBytes + 100, 'x');
  lineReader r(memorySource("a\r\nb\n\r\n" + longLine + "\r\nafter\nlast"));
  std::vector<std::pair<std::string, bool>> got;
  // Runs until the first failure, which must be the plain end of the stream. The unterminated
  // "last" has to be returned before that.
  for (;;) {
    auto l = r.next();
    if (!l) {
      EXPECT_EQ(l.error().kind(), errorKind::kEndOfStream);
      break;
    }
    // Text is cut to five characters to keep a failure message readable. The marker folds the
    // terminated flag into the string, so one comparison checks text, order and both flags.
    got.emplace_back(l->text.substr(0, 5) + (l->terminated ? "" : "|unterminated"), l->tooLong);
  }
  // The third entry is the bare CRLF: an empty line is returned as a line, not skipped.
  std::vector<std::pair<std::string, bool>> want = {{"a", false},     {"b", false},
                                                    {"", false},      {"xxxxx", true},
                                                    {"after", false}, {"last|unterminated", false}};
  EXPECT_EQ(got, want);
}

TEST(LineReader, LineOfExactlyTheLimitWithCRLFIsNotTooLong) {
  std::string line(kFtpMaxLineBytes, 'y');
  // With 4096 bytes a read, the first two reads can bring no more than the 8192 y's, and the line
  // end comes in a later one. A full line without its end in sight must therefore not be judged
  // too long yet, nor may the CR count towards the limit.
  lineReader r(memorySource(line + "\r\n", 4096));
  auto l = r.next();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->tooLong);
  EXPECT_EQ(l->text, line);
}

TEST(LineReader, PassesSourceFailuresOn) {
  // Fails on the very first read. The kind has to come through unchanged, because callers tell a
  // reset connection from an orderly end by it.
  lineReader r([](std::span<std::byte>) -> result<std::size_t> {
    return fail(error(errorKind::kConnectionReset, "connection reset by peer"));
  });
  auto l = r.next();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), errorKind::kConnectionReset);
}

// A code of 0 can mark the failing rows because a valid reply code starts with 1 to 5. Rows for
// malformed or oversized replies leave errKind at its plain default; those where the stream ends
// name their kind.
struct replyCase {
  std::string input;
  int code;          // 0: an error is expected
  std::string text;  // the reply text, or a piece of the error text
  errorKind errKind = errorKind::kPlain;
};

TEST(ReadReply, SingleMultiAndMalformed) {
  const std::string big(kFtpMaxLineBytes + 1, 'z');
  // 1000 inner lines plus the first and the last make 1002, over the line limit. At a few bytes
  // each they total about 7000 bytes, well below the byte limit, so the line count alone is
  // tested.
  std::string manyLines = "211-start\r\n";
  for (std::size_t i = 0; i < kFtpMaxReplyLines; ++i) manyLines += " line\r\n";
  manyLines += "211 end\r\n";
  // The opposite case: twelve lines, each under the line length limit, but ten of 8001 bytes
  // exceed 65536 in total. The ninth long line already crosses it.
  std::string manyBytes = "211-start\r\n";
  for (int i = 0; i < 10; ++i) manyBytes += " " + std::string(8000, 'b') + "\r\n";
  manyBytes += "211 end\r\n";
  // Several rows hold near misses for the closing line: "550-Second" has the right code but a
  // dash, and "2500 not" begins with 250 but has a digit where the space belongs. Both must stay
  // inner lines.
  const replyCase cases[] = {
      {"220 Welcome\r\n", 220, "Welcome"},
      {"200\r\n", 200, ""},
      {"230 Bare LF\n", 230, "Bare LF"},
      {"211-Features:\r\n MLST type*;size*;\r\n UTF8\r\n211 End\r\n", 211,
       "Features:\n MLST type*;size*;\n UTF8\nEnd"},
      {"550-First\r\n550-Second keeps its prefix\r\n550 Last\r\n", 550,
       "First\n550-Second keeps its prefix\nLast"},
      {"250-Begin\r\n2500 not the end\r\n250 end\r\n", 250, "Begin\n2500 not the end\nend"},
      {"421-Bye\r\n421\r\n", 421, "Bye\n"},
      {"", 0, "EOF", errorKind::kEndOfStream},
      {"220 no line end", 0, "unexpected EOF", errorKind::kUnexpectedEndOfStream},
      {"211-open\r\n more\r\n", 0, "unexpected EOF", errorKind::kUnexpectedEndOfStream},
      {"hello\r\n", 0, "malformed reply"},
      {"22 short\r\n", 0, "malformed reply"},
      {"220Welcome\r\n", 0, "malformed reply"},
      {"620 bad class\r\n", 0, "malformed reply"},
      {"220 " + big + "\r\n", 0, "reply line longer than"},
      {manyLines, 0, "reply longer than"},
      {manyBytes, 0, "reply longer than"},
  };
  for (const auto& c : cases) {
    // Each row gets its own reader, since after a failed reply the stream position is unknown and
    // nothing more may be read from it.
    lineReader r(memorySource(c.input, 1000));
    auto reply = readReply(r);
    if (c.code == 0) {
      ASSERT_FALSE(reply) << c.input.substr(0, 40);
      EXPECT_NE(reply.error().text().find(c.text), std::string::npos) << reply.error().text();
      // The kind separates a stream that ends before a reply from one that ends inside it, which
      // the text search alone would not: "EOF" is also found in "unexpected EOF".
      EXPECT_EQ(reply.error().kind(), c.errKind) << c.input.substr(0, 40);
    } else {
      ASSERT_TRUE(reply) << c.input << ": " << reply.error().text();
      EXPECT_EQ(reply->code, c.code);
      EXPECT_EQ(reply->text(), c.text);
    }
  }
}

TEST(ReadReply, ConsecutiveRepliesAndInnerLines) {
  // Both replies come through one reader in pieces of at most 7 bytes. The first piece can end
  // between CR and LF, and a later one can hold the end of reply 220 and the start of 331, which
  // the reader must keep for the second call.
  lineReader r(memorySource("220-Hi\r\n there\r\n220 go\r\n331 Password\r\n"));
  auto a = readReply(r);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->innerLines().size(), 1u);
  EXPECT_EQ(a->innerLines()[0], " there");
  auto b = readReply(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, 331);
  // In a single-line reply the first line is also the last, so nothing lies between them.
  EXPECT_TRUE(b->innerLines().empty());
  // Ending between replies is an ordinary end of stream, not the unexpected one reported inside a
  // reply.
  EXPECT_EQ(readReply(r).error().kind(), errorKind::kEndOfStream);
}

}  // namespace
}  // namespace tavik
