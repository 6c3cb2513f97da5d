#include "ftp/ftp_parse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tavik {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// A whole string of decimal digits as a non-negative number; none on anything else,
// overflow included.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), so
// that years before 1970 and after 2038 work without the C library's time zone.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(std::int64_t y, unsigned m, unsigned d) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  unsigned last = kDays[m - 1] + (m == 2 && isLeap(y) ? 1 : 0);
  return d <= last;
}

struct civilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
};

std::optional<std::int64_t> toMillis(const civilTime& t) {
  if (!validDate(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  std::int64_t secs =
      daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return secs * 1000 + t.millis;
}

// ---- MLSD -------------------------------------------------------------------

// "YYYYMMDDHHMMSS" with an optional fraction of any length (milliseconds kept).
std::optional<std::int64_t> parseMLSDTime(std::string_view v) {
  if (v.size() < 14) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) {
    return parseNumber<unsigned>(v.substr(pos, len));
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  civilTime t{*y, *mo, *d, *h, *mi, *s, 0};
  if (v.size() > 14) {
    std::string_view frac = v.substr(15);
    if (v[14] != '.' || frac.empty() || !std::all_of(frac.begin(), frac.end(), isDigit)) {
      return std::nullopt;
    }
    std::string ms(frac.substr(0, 3));
    ms.resize(3, '0');
    t.millis = *parseNumber<unsigned>(ms);
  }
  return toMillis(t);
}

// ---- LIST, Unix -------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

std::optional<unsigned> monthNumber(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoreCase(s, kMonths[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// "rwxr-xr-x" after the type letter, with the variants servers append ("+", "@", ".").
bool isPermissions(std::string_view p) {
  if (p.size() < 10) return false;
  if (std::string_view("-dlcbpsD").find(p[0]) == std::string_view::npos) return false;
  return std::all_of(p.begin() + 1, p.begin() + 10, [](char c) {
    return std::string_view("rwxsStTlL-").find(c) != std::string_view::npos;
  });
}

std::optional<std::pair<unsigned, unsigned>> parseClock(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parseNumber<unsigned>(s.substr(0, colon));
  auto m = parseNumber<unsigned>(s.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59 || s.size() - colon != 3) return std::nullopt;
  return std::pair{*h, *m};
}

// A date listed without its year: the most recent year in which it is a valid date
// no more than a day after now (a server's local clock may run ahead of UTC).
std::optional<std::int64_t> recentDate(unsigned month, unsigned day, unsigned hour, unsigned minute,
                                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto latest = duration_cast<milliseconds>((now + hours(24)).time_since_epoch()).count();
  const auto today = floor<days>(now);
  const std::int64_t thisYear = static_cast<int>(year_month_day(today).year());
  for (std::int64_t y = thisYear; y >= thisYear - 8; --y) {
    auto ms = toMillis(civilTime{y, month, day, hour, minute, 0, 0});
    if (ms && *ms <= latest) return ms;
  }
  return std::nullopt;
}

// The rest of the line after field `field` and exactly one separator: ls puts one
// blank before the name, and names may begin with further blanks.
std::string_view restAfter(std::string_view line, std::string_view field) {
  std::size_t pos = static_cast<std::size_t>(field.data() + field.size() - line.data());
  if (pos >= line.size()) return {};
  return line.substr(pos + 1);
}

std::optional<ftpEntry> parseUnixLine(std::string_view line,
                                      std::chrono::system_clock::time_point now) {
  auto f = splitFields(line);
  if (f.size() < 6 || !isPermissions(f[0])) return std::nullopt;
  // Owner and group columns vary (missing group, names with blanks), so the date
  // anchors the line: size, month, day, then a time of day or a year.
  for (std::size_t i = 2; i + 3 < f.size(); ++i) {
    auto month = monthNumber(f[i]);
    auto day = parseNumber<unsigned>(f[i + 1]);
    if (!month || !day || *day < 1 || *day > 31) continue;
    // Device files list "major, minor" where others list the size.
    bool device = (f[0][0] == 'c' || f[0][0] == 'b') && f[i - 2].ends_with(',');
    auto size = device ? std::optional<std::int64_t>(0) : parseNumber<std::int64_t>(f[i - 1]);
    if (!size) continue;
    std::optional<std::int64_t> time;
    if (auto clock = parseClock(f[i + 2])) {
      time = recentDate(*month, *day, clock->first, clock->second, now);
    } else if (auto year = parseNumber<unsigned>(f[i + 2]); year && f[i + 2].size() == 4) {
      time = toMillis(civilTime{*year, *month, *day, 0, 0, 0, 0});
    } else {
      continue;
    }
    if (!time) continue;
    std::string_view name = restAfter(line, f[i + 2]);
    if (name.empty()) return std::nullopt;
    ftpEntry e;
    e.size = *size;
    e.timeMs = time;
    switch (f[0][0]) {
      case 'd':
        e.type = ftpEntryType::folder;
        break;
      case 'l':
        e.type = ftpEntryType::link;
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
          e.target = std::string(name.substr(arrow + 4));
          name = name.substr(0, arrow);
        }
        break;
      default:
        e.type = ftpEntryType::file;
    }
    e.name = std::string(name);
    return e;
  }
  return std::nullopt;
}

// ---- LIST, DOS/IIS ----------------------------------------------------------

// "MM-DD-YY" or "MM-DD-YYYY"; two-digit years below 70 are 20xx.
std::optional<civilTime> parseDOSDate(std::string_view s) {
  if (s.size() != 8 && s.size() != 10) return std::nullopt;
  if (s[2] != '-' || s[5] != '-') return std::nullopt;
  auto m = parseNumber<unsigned>(s.substr(0, 2));
  auto d = parseNumber<unsigned>(s.substr(3, 2));
  auto y = parseNumber<unsigned>(s.substr(6));
  if (!m || !d || !y) return std::nullopt;
  civilTime t;
  t.year = s.size() == 10 ? *y : (*y < 70 ? 2000 + *y : 1900 + *y);
  t.month = *m;
  t.day = *d;
  return t;
}

// "10:30AM", "10:30PM" or 24-hour "22:30".
bool parseDOSClock(std::string_view s, civilTime& t) {
  std::string_view suffix;
  if (s.size() > 2 &&
      (s.ends_with("AM") || s.ends_with("PM") || s.ends_with("am") || s.ends_with("pm"))) {
    suffix = s.substr(s.size() - 2);
    s.remove_suffix(2);
  }
  auto clock = parseClock(s);
  if (!clock) return false;
  unsigned h = clock->first;
  if (!suffix.empty()) {
    if (h < 1 || h > 12) return false;
    bool pm = lower(suffix[0]) == 'p';
    h = (h % 12) + (pm ? 12 : 0);
  }
  t.hour = h;
  t.minute = clock->second;
  return true;
}

std::optional<ftpEntry> parseDOSLine(std::string_view line) {
  auto f = splitFields(line);
  if (f.size() < 4) return std::nullopt;
  auto date = parseDOSDate(f[0]);
  if (!date || !parseDOSClock(f[1], *date)) return std::nullopt;
  auto time = toMillis(*date);
  if (!time) return std::nullopt;
  ftpEntry e;
  e.timeMs = time;
  if (equalsIgnoreCase(f[2], "<DIR>")) {
    e.type = ftpEntryType::folder;
  } else if (auto size = parseNumber<std::int64_t>(f[2])) {
    e.size = *size;
  } else {
    return std::nullopt;
  }
  // IIS pads the size column, so the name starts at the next non-blank.
  std::string_view rest = restAfter(line, f[2]);
  std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  e.name = std::string(rest.substr(start));
  return e;
}

}  // namespace

// ---- lineReader -------------------------------------------------------------

lineReader::lineReader(byteSource source, std::size_t maxLine)
    : source_(std::move(source)), maxLine_(maxLine), buf_(std::max(kReadChunk, maxLine + 2)) {}

void lineReader::compact() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

result<bool> lineReader::poll(const byteSource& arrived) {
  if (buffered() > 0) return true;
  if (ended_) return fail(endOfStreamError());
  compact();
  auto n = arrived(std::span(buf_).subspan(end_));
  if (!n) {
    if (n.error().kind() == errorKind::kEndOfStream) ended_ = true;
    return fail(n.error());
  }
  end_ += *n;
  return *n > 0;
}

status lineReader::fill() {
  compact();
  auto n = source_(std::span(buf_).subspan(end_));
  if (!n) {
    if (n.error().kind() == errorKind::kEndOfStream) ended_ = true;
    return fail(n.error());
  }
  // A source that reports no bytes and no end would make the caller spin.
  if (*n == 0) {
    ended_ = true;
    return fail(endOfStreamError());
  }
  end_ += *n;
  return {};
}

result<lineReader::line> lineReader::next() {
  line out;
  bool skipping = false;  // inside the rest of an over-long line
  for (;;) {
    const char* base = reinterpret_cast<const char*>(buf_.data());
    const void* lf = std::memchr(base + begin_, '\n', end_ - begin_);
    if (lf != nullptr) {
      std::size_t len = static_cast<const char*>(lf) - (base + begin_);
      if (!skipping) {
        std::string_view text(base + begin_, len);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (text.size() > maxLine_) {
          out.tooLong = true;
          text = text.substr(0, maxLine_);
        }
        out.text.assign(text);
      }
      begin_ += len + 1;
      return out;
    }
    std::size_t pending = end_ - begin_;
    // Keep one byte beyond the limit so a CR before the LF is not mistaken for text.
    if (!skipping && pending > maxLine_ + 1) {
      out.tooLong = true;
      out.text.assign(base + begin_, maxLine_);
      skipping = true;
    }
    if (skipping) begin_ = end_;
    if (ended_) return fail(endOfStreamError());
    if (auto st = fill(); !st) {
      if (st.error().kind() != errorKind::kEndOfStream) return fail(st.error());
      if (skipping || begin_ < end_) {
        if (!skipping) {
          std::string_view text(reinterpret_cast<const char*>(buf_.data()) + begin_, end_ - begin_);
          out.tooLong = text.size() > maxLine_;
          out.text.assign(text.substr(0, maxLine_));
        }
        begin_ = end_;
        out.terminated = false;
        return out;
      }
      return fail(st.error());
    }
  }
}

// ---- replies ----------------------------------------------------------------

std::string ftpReply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (i == 0 || i + 1 == lines.size()) l = l.substr(std::min<std::size_t>(4, l.size()));
    if (i > 0) out += '\n';
    out += l;
  }
  return out;
}

std::span<const std::string> ftpReply::innerLines() const {
  if (lines.size() < 2) return {};
  return std::span(lines).subspan(1, lines.size() - 2);
}

namespace {

// "ddd", "ddd text" or "ddd-text": the code and whether more lines follow.
std::optional<std::pair<int, bool>> parseCodeLine(std::string_view l) {
  if (l.size() < 3 || !isDigit(l[0]) || !isDigit(l[1]) || !isDigit(l[2])) return std::nullopt;
  if (l[0] < '1' || l[0] > '5') return std::nullopt;
  if (l.size() > 3 && l[3] != ' ' && l[3] != '-') return std::nullopt;
  int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  return std::pair{code, l.size() > 3 && l[3] == '-'};
}

bool endsReply(std::string_view l, std::string_view code) {
  return l.starts_with(code) && (l.size() == 3 || l[3] == ' ');
}

}  // namespace

result<ftpReply> readReply(lineReader& reader) {
  auto first = reader.next();
  if (!first) return fail(first.error());
  auto nextLine = [&](result<lineReader::line>& l) -> status {
    if (!l->terminated) return fail(unexpectedEndOfStreamError());
    if (l->tooLong) {
      return fail("reply line longer than " + std::to_string(kFtpMaxLineBytes) + " bytes");
    }
    return {};
  };
  if (auto st = nextLine(first); !st) return fail(st.error());
  auto head = parseCodeLine(first->text);
  if (!head) return fail("malformed reply " + quote(first->text.substr(0, 80)));
  ftpReply reply;
  reply.code = head->first;
  std::size_t bytes = first->text.size();
  std::string code = first->text.substr(0, 3);
  reply.lines.push_back(std::move(first->text));
  bool more = head->second;
  while (more) {
    auto l = reader.next();
    if (!l) {
      if (l.error().kind() == errorKind::kEndOfStream) return fail(unexpectedEndOfStreamError());
      return fail(l.error());
    }
    if (auto st = nextLine(l); !st) return fail(st.error());
    bytes += l->text.size();
    if (reply.lines.size() >= kFtpMaxReplyLines || bytes > kFtpMaxReplyBytes) {
      return fail("reply longer than " + std::to_string(kFtpMaxReplyLines) + " lines or " +
                  std::to_string(kFtpMaxReplyBytes) + " bytes");
    }
    more = !endsReply(l->text, code);
    reply.lines.push_back(std::move(l->text));
  }
  return reply;
}

// ---- listings ---------------------------------------------------------------

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The link forms of the "type" fact that servers send although RFC 3659 has none:
// "OS.unix=symlink", and "OS.unix=slink:TARGET" with the target.
std::optional<std::string> mlsdLinkTarget(std::string_view type) {
  constexpr std::string_view kUnix = "OS.unix=";
  if (!startsWithIgnoreCase(type, kUnix)) return std::nullopt;
  std::string_view kind = type.substr(kUnix.size());
  if (equalsIgnoreCase(kind, "symlink")) return std::string();
  if (startsWithIgnoreCase(kind, "slink:")) return std::string(kind.substr(6));
  if (equalsIgnoreCase(kind, "slink")) return std::string();
  return std::nullopt;
}

// A "unix.mode" in octal that carries the file type bits of a link (S_IFLNK).
bool unixModeIsLink(std::string_view mode) {
  constexpr unsigned kTypeBits = 0170000, kLink = 0120000;
  if (mode.empty() || mode.size() > 12) return false;
  unsigned bits = 0;
  for (char ch : mode) {
    if (ch < '0' || ch > '7') return false;
    bits = bits * 8 + static_cast<unsigned>(ch - '0');
  }
  return (bits & kTypeBits) == kLink;
}

}  // namespace

std::optional<ftpEntry> parseMLSDLine(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  ftpEntry e;
  e.name = std::string(line.substr(space + 1));
  std::optional<std::int64_t> size, sizd;
  bool link = false;
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    if (fact.empty()) continue;
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
    if (equalsIgnoreCase(key, "type")) {
      e.selfOrParent = equalsIgnoreCase(value, "cdir") || equalsIgnoreCase(value, "pdir");
      const bool folder = e.selfOrParent || equalsIgnoreCase(value, "dir");
      e.type = folder ? ftpEntryType::folder : ftpEntryType::file;
      if (std::optional<std::string> target = mlsdLinkTarget(value)) {
        link = true;
        e.target = std::move(*target);
      }
    } else if (equalsIgnoreCase(key, "unix.mode")) {
      link = link || unixModeIsLink(value);
    } else if (equalsIgnoreCase(key, "size")) {
      size = parseNumber<std::int64_t>(value);
    } else if (equalsIgnoreCase(key, "sizd")) {
      sizd = parseNumber<std::int64_t>(value);
    } else if (equalsIgnoreCase(key, "modify")) {
      e.timeMs = parseMLSDTime(value);
    }
  }
  e.size = size ? *size : sizd.value_or(0);
  // Whether a link leads to a folder is for the caller to find out, as for LIST.
  if (link) e.type = ftpEntryType::link;
  return e;
}

std::optional<ftpEntry> parseListLine(std::string_view line,
                                      std::chrono::system_clock::time_point now) {
  if (auto e = parseUnixLine(line, now)) return e;
  return parseDOSLine(line);
}

}  // namespace tavik
