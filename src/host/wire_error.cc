#include "host/wire_error.h"

#include <array>
#include <optional>
#include <span>

namespace tavik {
namespace {

// Phrases of the libraries we use for a connection that went away. Most of these
// failures carry a kind as well; the texts catch the ones that reach us only as
// words (a wrapped library message).
constexpr std::array<std::string_view, 4> kLostConnectionTexts = {
    "connection lost", "use of closed network connection", "forcibly closed", "broken pipe"};

constexpr std::array<std::string_view, 2> kAuthRefusedTexts = {"unable to authenticate",
                                                               "no supported methods remain"};

constexpr std::uint32_t kSftpNoSuchFile = 2;
constexpr std::uint32_t kSftpPermissionDenied = 3;
constexpr std::uint32_t kSftpFailure = 4;

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

classification generic(std::string message) { return {"generic", std::move(message)}; }

classification ftpReply(const ftpReplyData& reply) {
  const std::string r = cleanFTPText(reply.text);
  switch (reply.code) {
    case 421:
      return {"session", "The server closed the connection (" + r + ")."};
    case 452:
    case 552:
      return generic("The server has no more room: " + r);
    case 530:
    case 532:
      return {"auth", "The server did not accept the user name or password."};
    case 550:
      return generic("The server says no (550): " + r);
    case 553:
      return generic("The server does not accept this name: " + r);
    default:
      return generic("The server answered " + std::to_string(reply.code) + ": " + r);
  }
}

// Statuses 2 to 4 decide; any other status leaves the error to the later rows.
std::optional<classification> sftpStatus(const error& statusError) {
  const auto& status = std::get<sftpStatusData>(statusError.payload());
  switch (status.status) {
    case kSftpNoSuchFile:
      return generic("The file or folder was not found.");
    case kSftpPermissionDenied:
      return generic("The server does not allow this.");
    case kSftpFailure:
      return generic("The server could not do this: " + statusError.text());
    default:
      return std::nullopt;
  }
}

std::string exitStatusMessage(const exitStatusData& exit) {
  std::string message = "Process exited with status " + std::to_string(exit.status);
  if (!exit.signal.empty()) message += " from signal " + exit.signal;
  if (!exit.message.empty()) message += ". Reason was: " + exit.message;
  return message;
}

}  // namespace

json::object wire(const error& err) {
  if (const auto* op = err.findPayload<opErrorData>()) {
    return {{"code", op->code}, {"message", op->message}};
  }
  if (const error* trust = err.find(errorKind::kTrust)) {
    const auto& t = std::get<trustErrorData>(trust->payload());
    json::object object{{"code", "trust"},
                        {"message", trust->text()},
                        {"fingerprint", t.fingerprint},
                        {"fpKind", t.kind}};
    if (!t.reason.empty()) object["reason"] = t.reason;
    if (!t.display.empty()) object["display"] = t.display;
    return object;
  }
  if (err.holds(errorKind::kCancelled)) {
    return {{"code", "cancelled"}, {"message", "Cancelled."}};
  }
  classification c = classify(err);
  return {{"code", std::move(c.code)}, {"message", std::move(c.message)}};
}

classification classify(const error& err) {
  const std::string& text = err.text();
  if (const auto* reply = err.findPayload<ftpReplyData>()) return ftpReply(*reply);
  if (const error* status = err.find(errorKind::kSftpStatus)) {
    if (auto decided = sftpStatus(*status)) return *decided;
  }
  if (err.holds(errorKind::kNotFound)) return generic("The file or folder was not found.");
  if (err.holds(errorKind::kPermission)) return generic("The server does not allow this.");
  if (err.holds(errorKind::kNameResolution)) {
    return generic(
        "The server name could not be found. Check how it is spelled and that you are "
        "online.");
  }
  if (err.holds(errorKind::kConnectionRefused)) {
    return generic("The server refused the connection. Check the address and the port.");
  }
  if (err.holds(errorKind::kTimeout) || err.holds(errorKind::kDeadlineExceeded)) {
    return generic("The server did not answer in time.");
  }
  if (err.connectionLost() || containsAny(text, kLostConnectionTexts)) {
    return {"session", "The connection to the server was lost (" + shorten(text) + ")."};
  }
  if (err.holds(errorKind::kTlsUnknownAuthority)) {
    return generic("The certificate of the server is not trusted.");
  }
  if (const auto* exit = err.findPayload<exitStatusData>()) {
    return generic(exitStatusMessage(*exit));
  }
  if (containsAny(text, kAuthRefusedTexts)) {
    return {"auth", "The server did not accept the user name or password."};
  }
  return generic(text);
}
}  // namespace tavik
