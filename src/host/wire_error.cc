#include "host/wire_error.h"

namespace tavik {
namespace {

classification generic(std::string message) { return {"generic", std::move(message)}; }

}  // namespace

json::object wire(const error& err) {
  if (const auto* op = err.findPayload<opErrorData>()) {
    return {{"code", op->code}, {"message", op->message}};
  }
  if (const error* trust = err.find(errorKind::kTrust)) {
    const auto* t = trust->findPayload<trustErrorData>();
    json::object object{{"code", "trust"},
                        {"message", trust->text()},
                        {"fingerprint", t->fingerprint},
                        {"fpKind", t->kind}};
    if (!t->reason.empty()) object["reason"] = t->reason;
    if (!t->display.empty()) object["display"] = t->display;
    return object;
  }
  if (err.holds(errorKind::kCancelled)) {
    return {{"code", "cancelled"}, {"message", "Cancelled."}};
  }
  classification c = classify(err);
  return {{"code", std::move(c.code)}, {"message", std::move(c.message)}};
}

classification classify(const error& err) {
  if (err.holds(errorKind::kAuthRefused)) {
    return {"auth", "The server did not accept the user name or password."};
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
  if (err.connectionLost()) {
    return {"session", "The connection to the server was lost (" + shorten(err.text()) + ")."};
  }
  return generic(err.text());
}

}  // namespace tavik
