// Turns any failure into the error object that the extension shows: one of five
// codes ("generic", "session", "auth", "trust", "cancelled") and one sentence for the
// user, plus the fingerprint members of an untrusted server identity.
//
// Every function here is pure: no state, callable from any thread at the same time.
// None of them fails.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/json_encoder.h"

namespace tavik {

// A code and the sentence that goes with it.
struct classification {
  std::string code;
  std::string message;

  bool operator==(const classification&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const classification& c) {
    return os << c.code << ": " << c.message;
  }
};

// The error object of a failed request. The first that applies decides: an opError
// anywhere in the chain gives its own code and message (the backends say so what a
// reply or a status of their protocol means to the user); else a trustError gives
// code "trust" with "fingerprint", "fpKind" and "reason" or "display"; else the
// cancellation error gives "cancelled" / "Cancelled."; else classify().
json::object wire(const error& err);

// Code and message of an error that holds no opError, trustError or cancellation, by
// the kinds in its chain alone, never by its words: a refused login, the system
// conditions, a lost connection, and the text unchanged for anything else.
classification classify(const error& err);

}  // namespace tavik
