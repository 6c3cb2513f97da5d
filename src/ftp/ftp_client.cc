#include "ftp/ftp_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "secure/tls.h"

namespace tavik {

namespace {

// The most an upload writes under one no-progress deadline.
constexpr std::size_t kDataStepBytes = 64 * 1024;

// Closes a data connection on every way out. Closing (rather than only destroying)
// matters: the dial function's connections deregister from their owner in close().
class dataConn {
 public:
  explicit dataConn(std::unique_ptr<conn> c) : conn_(std::move(c)) {}
  ~dataConn() {
    if (conn_) (void)conn_->close();
  }
  dataConn(const dataConn&) = delete;
  dataConn& operator=(const dataConn&) = delete;

  conn& operator*() { return *conn_; }
  conn* operator->() { return conn_.get(); }
  status close() { return std::exchange(conn_, nullptr)->close(); }
  std::unique_ptr<conn> release() { return std::move(conn_); }

 private:
  std::unique_ptr<conn> conn_;
};

bool hasCode(const ftpReply& reply, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), reply.code) != codes.end();
}

error replyError(const ftpReply& reply) { return ftpReplyError(reply.code, reply.text()); }

void addError(std::optional<error>& acc, const error& e) { acc = acc ? combineErrors(*acc, e) : e; }

status toStatus(const std::optional<error>& e) {
  if (e) return fail(*e);
  return {};
}

std::optional<unsigned> parseUnsigned(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "Entering Extended Passive Mode (|||6446|)": any delimiter, the port between the
// third and the fourth.
std::optional<std::uint16_t> parseEPSV(std::string_view text) {
  std::size_t open = text.find('(');
  if (open == std::string_view::npos || text.size() < open + 6) return std::nullopt;
  char d = text[open + 1];
  if (text[open + 2] != d || text[open + 3] != d) return std::nullopt;
  std::size_t close = text.find(d, open + 4);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') {
    return std::nullopt;
  }
  auto port = parseUnsigned(text.substr(open + 4, close - open - 4));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// "Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the parentheses. Only
// the port is used: the host is where the control connection goes, so a server (or
// someone on the path) cannot point our data connection at a third machine.
std::optional<std::uint16_t> parsePASV(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
    if (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) continue;
    std::string_view rest = text.substr(start);
    unsigned nums[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      std::size_t len = 0;
      while (len < rest.size() && std::isdigit(static_cast<unsigned char>(rest[len]))) ++len;
      auto n = parseUnsigned(rest.substr(0, len));
      ok = n && *n <= 255 && (i == 5 || (len < rest.size() && rest[len] == ','));
      if (ok) nums[i] = *n;
      rest = rest.substr(std::min(rest.size(), len + 1));
    }
    if (!ok) continue;
    unsigned port = nums[4] * 256 + nums[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

error tooManyStrayReplies() {
  return error("the server sent more than " + std::to_string(kFtpMaxStrayReplies) +
               " replies that nobody asked for");
}

status checkCommand(std::string_view command) {
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return fail("command contains CR or LF");
  }
  return {};
}

}  // namespace

error combineErrors(const error& first, const error& second) {
  return error(second.kind(), first.text() + "; " + second.text(), second.payload(), &first);
}

// ---- ftpRetrieval -----------------------------------------------------------

ftpRetrieval::ftpRetrieval(ftpClient& client, std::unique_ptr<conn> data)
    : client_(client), data_(std::move(data)) {}

ftpRetrieval::~ftpRetrieval() { (void)finish(); }

status ftpRetrieval::finish() {
  if (outcome_) return *outcome_;
  std::optional<error> err;
  if (auto st = data_->close(); !st) addError(err, st.error());
  if (auto st = client_.readFinalReply(); !st) addError(err, st.error());
  outcome_ = toStatus(err);
  return *outcome_;
}

// ---- ftpStorage -------------------------------------------------------------

ftpStorage::ftpStorage(ftpClient& client, std::unique_ptr<conn> data)
    : client_(client), data_(std::move(data)) {}

ftpStorage::~ftpStorage() { (void)finish(); }

status ftpStorage::write(std::span<const std::byte> bytes) {
  if (outcome_) return fail(failed_.value_or(closedConnectionError()));
  if (status st = client_.writeData(*data_, bytes); !st) {
    failed_ = st.error();
    return finish();
  }
  written_ = written_ || !bytes.empty();
  return {};
}

status ftpStorage::finish() {
  if (outcome_) return *outcome_;
  std::optional<error> err = failed_;
  // Without a byte written the TLS handshake would never run, and the server would
  // see a plain connection close where it waits for TLS: an empty file must be
  // protected like any other.
  if (!written_ && !err) {
    if (auto* tls = dynamic_cast<tlsConn*>(data_.get())) {
      tls->setDeadline(steadyClock::now() + client_.settings_.dataIdle);
      if (auto st = tls->handshake(); !st) err = st.error();
    }
  }
  if (auto st = data_->close(); !st) addError(err, st.error());
  if (auto st = client_.readFinalReply(); !st) addError(err, st.error());
  outcome_ = toStatus(err);
  return *outcome_;
}

// ---- ftpClient: connection and login ----------------------------------------

ftpClient::ftpClient(ftpSettings settings) : settings_(std::move(settings)) {}

ftpClient::~ftpClient() { quit(); }

result<std::unique_ptr<ftpClient>> ftpClient::connect(const std::string& host, std::uint16_t port,
                                                      ftpSettings settings) {
  std::unique_ptr<ftpClient> c(new ftpClient(std::move(settings)));
  auto conn = c->settings_.dial(host, port);
  if (!conn) return fail(conn.error());
  c->control_ = std::move(*conn);
  c->reader_ = std::make_unique<lineReader>(
      [raw = c.get()](std::span<std::byte> buf) { return raw->control_->read(buf); });
  auto st = [&]() -> status {
    if (c->settings_.tls == ftpTLSMode::implicitTLS) {
      // The dial function delivers the TLS connection. Its handshake runs first, so
      // that it is bounded as a handshake, not as part of the wait for the greeting.
      if (auto* tls = dynamic_cast<tlsConn*>(c->control_.get())) {
        if (status shaken = c->handshakeControl(*tls); !shaken) return shaken;
      }
    }
    c->loginDeadline_ = steadyClock::now() + c->settings_.loginTimeout;
    c->control_->setDeadline(c->loginDeadline_);
    auto greeting = c->readReply();
    if (!greeting) return fail(greeting.error());
    if (greeting->code != 220) return fail(replyError(*greeting));
    if (c->settings_.tls == ftpTLSMode::explicitTLS) return c->startTLS();
    return {};
  }();
  if (!st) {
    // A session that never got going is closed without a QUIT.
    c->quit_ = true;
    (void)c->control_->close();
    return fail(st.error());
  }
  return c;
}

status ftpClient::startTLS() {
  if (!settings_.tlsConfig) return fail("explicit TLS needs TLS settings");
  auto reply = exchange("AUTH TLS");
  if (!reply) return fail(reply.error());
  if (reply->code != 234) return fail(replyError(*reply));
  if (reader_->buffered() != 0) {
    return fail("the server sent data after accepting AUTH TLS, before the TLS handshake");
  }
  // The handshake runs now rather than inside the next command: its failure is the
  // failure to secure the connection, not a refusal of the user name.
  std::unique_ptr<tlsConn> tls =
      tlsConn::client(std::move(control_), settings_.tlsConfig,
                      {.resume = nullptr, .keep = settings_.controlSession});
  tlsConn& shaking = *tls;
  control_ = std::move(tls);
  return handshakeControl(shaking);
}

status ftpClient::handshakeControl(tlsConn& tls) {
  std::optional<steadyClock::time_point> limit = steadyClock::now() + settings_.handshakeTimeout;
  if (loginDeadline_) limit = std::min(*limit, *loginDeadline_);
  control_->setDeadline(limit);
  status shaken = tls.handshake();
  control_->setDeadline(loginDeadline_);
  return shaken;
}

status ftpClient::login(const std::string& user, const std::string& password) {
  status st = loginSteps(user, password);
  loginDeadline_.reset();
  control_->setDeadline(std::nullopt);
  return st;
}

status ftpClient::loginSteps(const std::string& user, const std::string& password) {
  auto reply = exchange("USER " + user);
  if (!reply) return fail(reply.error());
  if (reply->code == 331) {
    reply = exchange("PASS " + password);
    if (!reply) return fail(reply.error());
    if (auto st = expect(*reply, {230}); !st) return st;
  } else if (reply->code != 230) {
    return fail(error(shorten(reply->text())));
  }
  if (auto st = readFeatures(); !st) return st;
  if (auto st = cmd(200, "TYPE I"); !st) return st;
  if (hasFeature("UTF8")) {
    reply = exchange("OPTS UTF8 ON");
    if (!reply) return fail(reply.error());
    if (!hasCode(*reply, {200, 202, 501, 504})) return fail(error(shorten(reply->text())));
  }
  if (settings_.tls != ftpTLSMode::none) {
    if (auto st = cmd(200, "PBSZ 0"); !st) return st;
    if (auto st = cmd(200, "PROT P"); !st) return st;
  }
  return {};
}

status ftpClient::readFeatures() {
  features_.clear();
  auto reply = exchange("FEAT");
  if (!reply) return fail(reply.error());
  if (reply->code != 211) return {};  // no features: servers without FEAT are fine
  for (const std::string& line : reply->innerLines()) {
    std::string_view l = line;
    std::size_t start = l.find_first_not_of(' ');
    if (start == std::string_view::npos) continue;
    l = l.substr(start);
    std::string name(l.substr(0, l.find(' ')));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    features_.insert(std::move(name));
  }
  return {};
}

bool ftpClient::hasFeature(std::string_view name) const { return features_.contains(name); }

// ---- ftpClient: the command/reply exchange ----------------------------------

status ftpClient::checkUsable() const {
  if (broken_) return fail(*broken_);
  if (quit_) return fail(closedConnectionError());
  return {};
}

status ftpClient::send(std::string_view command) {
  if (auto st = checkCommand(command); !st) return st;
  if (auto st = checkUsable(); !st) return st;
  std::string line(command);
  line += "\r\n";
  auto st = control_->write(std::as_bytes(std::span(line)));
  if (!st) broken_ = st.error();
  return st;
}

result<ftpReply> ftpClient::readReply() {
  if (auto st = checkUsable(); !st) return fail(st.error());
  auto reply = tavik::readReply(*reader_);
  if (!reply) broken_ = reply.error();
  return reply;
}

result<ftpReply> ftpClient::exchange(std::string_view command, bool transfer) {
  if (std::exchange(unsettled_, false)) {
    if (auto st = discardArrived(); !st) return fail(st.error());
  }
  if (auto st = send(command); !st) return fail(st.error());
  for (int dropped = 0;; ++dropped) {
    auto reply = readReply();
    if (!reply || transfer || (reply->code != 226 && reply->code != 426)) return reply;
    if (dropped == kFtpMaxStrayReplies) {
      broken_ = tooManyStrayReplies();
      return fail(*broken_);
    }
  }
}

status ftpClient::discardArrived() {
  if (auto st = checkUsable(); !st) return st;
  const byteSource arrived = [this](std::span<std::byte> buf) {
    return control_->readArrived(buf);
  };
  for (int dropped = 0;; ++dropped) {
    result<bool> waiting = reader_->poll(arrived);
    if (!waiting) {
      broken_ = waiting.error();
      return fail(*broken_);
    }
    if (!*waiting) return {};
    if (dropped == kFtpMaxStrayReplies) {
      broken_ = tooManyStrayReplies();
      return fail(*broken_);
    }
    // The rest of a reply that has begun to arrive follows at once from a server that
    // works.
    control_->setReadDeadline(steadyClock::now() + settings_.finalReplyWait);
    auto reply = readReply();
    control_->setReadDeadline(std::nullopt);
    if (!reply) return fail(reply.error());
    if (reply->code == 421) {
      broken_ = replyError(*reply);
      return fail(*broken_);
    }
  }
}

status ftpClient::expect(const ftpReply& reply, std::initializer_list<int> codes) {
  if (hasCode(reply, codes)) return {};
  return fail(replyError(reply));
}

status ftpClient::cmd(int expected, std::string_view command) {
  auto reply = exchange(command);
  if (!reply) return fail(reply.error());
  return expect(*reply, {expected});
}

status ftpClient::readFinalReply() {
  control_->setReadDeadline(steadyClock::now() + settings_.finalReplyWait);
  auto reply = readReply();
  control_->setReadDeadline(std::nullopt);
  if (!reply) return fail(reply.error());
  return expect(*reply, {226, 250});
}

void ftpClient::quit() {
  if (quit_ || !control_) return;
  if (!broken_) (void)send("QUIT");
  quit_ = true;
  (void)control_->close();
}

// ---- ftpClient: simple commands ---------------------------------------------

result<std::string> ftpClient::pwd() {
  auto reply = exchange("PWD");
  if (!reply) return fail(reply.error());
  if (auto st = expect(*reply, {257}); !st) return fail(st.error());
  std::string text = reply->text();
  std::size_t first = text.find('"'), last = text.rfind('"');
  if (first == std::string::npos || last == first) {
    return fail("the PWD reply names no folder in quotes: " + quote(shorten(text)));
  }
  return text.substr(first + 1, last - first - 1);
}

result<ftpEntry> ftpClient::mlst(const std::string& path) {
  auto reply = exchange("MLST " + path);
  if (!reply) return fail(reply.error());
  if (auto st = expect(*reply, {250}); !st) return fail(st.error());
  // The facts line is the reply's inner line, which RFC 3659 opens with a blank.
  for (const std::string& line : reply->innerLines()) {
    std::string_view l = line;
    if (l.starts_with(' ')) l.remove_prefix(1);
    if (auto e = parseMLSDLine(l)) return *e;
  }
  return fail("the MLST reply has no facts line: " + quote(shorten(reply->text())));
}

result<std::int64_t> ftpClient::size(const std::string& path) {
  auto reply = exchange("SIZE " + path);
  if (!reply) return fail(reply.error());
  if (auto st = expect(*reply, {213}); !st) return fail(st.error());
  std::string text = reply->text();
  std::string_view digits = text;
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
    return fail("the SIZE reply is not a size: " + quote(shorten(text)));
  }
  return n;
}

status ftpClient::rename(const std::string& from, const std::string& to) {
  if (auto st = checkCommand(to); !st) return st;
  if (auto st = cmd(350, "RNFR " + from); !st) return st;
  return cmd(250, "RNTO " + to);
}

// ---- ftpClient: data connections and transfers ------------------------------

result<std::uint16_t> ftpClient::passivePort() {
  if (!settings_.disableEPSV && !epsvFailed_) {
    auto reply = exchange("EPSV");
    if (!reply) return fail(reply.error());
    if (reply->code == 229) {
      if (auto port = parseEPSV(reply->text())) return *port;
    }
    // One refusal (or an answer we cannot use) is enough: this server gets PASV from
    // now on, without a wasted round trip per transfer.
    epsvFailed_ = true;
  }
  auto reply = exchange("PASV");
  if (!reply) return fail(reply.error());
  if (auto st = expect(*reply, {227}); !st) return fail(st.error());
  auto port = parsePASV(reply->text());
  if (!port) return fail("the PASV reply names no port: " + quote(shorten(reply->text())));
  return *port;
}

result<std::unique_ptr<conn>> ftpClient::openDataConn(std::string_view transferCommand) {
  if (hasFeature("PRET")) {
    // PRET only tells a distributed server where to expect the transfer; its reply
    // carries nothing we act on.
    auto reply = exchange("PRET " + std::string(transferCommand));
    if (!reply) return fail(reply.error());
  }
  auto port = passivePort();
  if (!port) return fail(port.error());
  return settings_.dial(control_->remoteIP(), *port);
}

result<std::unique_ptr<conn>> ftpClient::startTransfer(const std::string& command,
                                                       std::int64_t restartAt) {
  if (auto st = checkCommand(command); !st) return fail(st.error());
  if (restartAt < 0) return fail("negative offset " + std::to_string(restartAt));
  auto conn = openDataConn(command);
  if (!conn) return fail(conn.error());
  dataConn data(std::move(*conn));
  // A server that took the data connection and never answers the command would hold
  // the transfer for good (an upload, and the chunks queued for it, included): its
  // answer must come within dataIdle, like every later step of the transfer.
  control_->setReadDeadline(steadyClock::now() + settings_.dataIdle);
  auto started = [&]() -> status {
    if (restartAt != 0) {
      if (auto st = cmd(350, "REST " + std::to_string(restartAt)); !st) return st;
    }
    auto reply = exchange(command, true);
    if (!reply) return fail(reply.error());
    return expect(*reply, {125, 150});
  }();
  control_->setReadDeadline(std::nullopt);
  if (!started) {
    // The server may still answer for the data connection that closes now.
    unsettled_ = !broken_;
    return fail(started.error());
  }
  return data.release();
}

ftpListing ftpClient::list(const std::string& path) {
  ftpListing out;
  ftpListingEnd end = list(path, [&](ftpEntry&& e) -> status {
    out.entries.push_back(std::move(e));
    return {};
  });
  out.err = std::move(end.err);
  return out;
}

ftpListingEnd ftpClient::list(const std::string& path, const ftpEntrySink& sink) {
  ftpListingEnd out;
  const bool mlsd = mlstCapable();
  std::string command = mlsd ? "MLSD" : "LIST";
  if (!path.empty()) command += " " + path;
  auto run = [&]() -> status {
    auto conn = startTransfer(command, 0);
    if (!conn) return fail(conn.error());
    dataConn data(std::move(*conn));

    std::optional<error> err;
    // A server that stops sending the listing must not hold the request for good:
    // each read must make progress within dataIdle, as a download's must.
    lineReader lines([&](std::span<std::byte> buf) {
      data->setDeadline(steadyClock::now() + settings_.dataIdle);
      return data->read(buf);
    });
    const auto now = std::chrono::system_clock::now();
    for (;;) {
      auto line = lines.next();
      if (!line) {
        if (line.error().kind() != errorKind::kEndOfStream) err = line.error();
        break;
      }
      if (line->tooLong) continue;
      auto e = mlsd ? parseMLSDLine(line->text) : parseListLine(line->text, now);
      if (!e) continue;
      if (out.entries >= kMaxListEntries) {
        out.capped = true;
        err = error("the listing has more than " + std::to_string(kMaxListEntries) + " entries");
        break;
      }
      if (auto st = sink(std::move(*e)); !st) {
        err = st.error();
        break;
      }
      ++out.entries;
    }
    if (auto st = data.close(); !st && !err) err = st.error();
    // A listing cut at the cap ends with the server's complaint about the closed data
    // connection; the cap is what the caller must hear.
    if (auto st = readFinalReply(); !st && !out.capped) addError(err, st.error());
    return toStatus(err);
  };
  if (auto st = run(); !st) out.err = st.error();
  return out;
}

result<std::unique_ptr<ftpRetrieval>> ftpClient::retrieve(const std::string& path,
                                                          std::int64_t offset) {
  auto conn = startTransfer("RETR " + path, offset);
  if (!conn) return fail(conn.error());
  return std::unique_ptr<ftpRetrieval>(new ftpRetrieval(*this, std::move(*conn)));
}

// A server that stops reading would hold the write, and the upload behind it, for
// good: each step must make progress within dataIdle, as a download's reads
// must. Steps small enough that a slow server that still takes data gets through.
status ftpClient::writeData(conn& data, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::size_t step = std::min(bytes.size(), kDataStepBytes);
    data.setDeadline(steadyClock::now() + settings_.dataIdle);
    if (auto st = data.write(bytes.first(step)); !st) return st;
    bytes = bytes.subspan(step);
  }
  return {};
}

result<std::unique_ptr<ftpStorage>> ftpClient::store(const std::string& path) {
  auto conn = startTransfer("STOR " + path, 0);
  if (!conn) return fail(conn.error());
  return std::unique_ptr<ftpStorage>(new ftpStorage(*this, std::move(*conn)));
}

}  // namespace tavik
