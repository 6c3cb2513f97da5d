// Server identity: whether a TLS certificate or an SSH host key may be trusted, and
// the trust error that names a refused identity by its fingerprint.
//
// A certificate is accepted when it verifies against the system's trust store for
// the server name, or when its fingerprint was accepted by the user; a host key only
// when its fingerprint was accepted. The functions are pure; trustHolder has a lock
// of its own and is shared by the connections of one attempt or session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tavik {

// What a certificate check objected to, carried as the payload of its error.
enum class certificateFault : std::uint8_t {
  nameMismatch,      // not made for the server name
  expired,           // expired, or not valid yet
  unknownAuthority,  // does not chain to a trusted root
};

// The error of a certificate check that found `fault`, with `text`.
error certificateError(certificateFault fault, std::string text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::byte> data);

// The accepted fingerprints: each entry trimmed and lower-cased.
std::set<std::string> trustedSet(const std::vector<std::string>& trusted);

// Keeps the last trust error recorded by a certificate or host-key check.
class trustHolder {
 public:
  // Puts `err` (a trust error) into the slot; none empties it.
  void set(std::optional<error> err);
  // The slot's content; does not empty it.
  std::optional<error> get() const;

 private:
  mutable mutex mu_;
  std::optional<error> err_ GUARDED_BY(mu_);
};

// The check an SSH client runs on the server's host key: `keyBlob` is the key in SSH
// wire encoding exactly as the server sent it (it begins with the type name).
using hostKeyCheck = std::function<status(const std::string& host, const std::string& address,
                                          std::span<const std::byte> keyBlob)>;

// Accepts a key whose fingerprint is in `trusted`; otherwise records a trust error
// (Kind the key type, Display "SHA256:" + unpadded base64 of the digest) in `holder`
// and returns it.
hostKeyCheck hostKeyCallback(const std::vector<std::string>& trusted,
                             std::shared_ptr<trustHolder> holder);

// "SHA256:" followed by the standard base64 of the SHA-256 digest, without padding.
std::string sshFingerprintDisplay(std::span<const std::byte> keyBlob);

// The reason shown for a refused certificate: `certDer` is the server's certificate,
// `verifyErr` the failed verification, whose certificateFault says what failed (none
// for other faults). Returns one of "the certificate is made for another name", "the
// certificate has expired or is not valid yet", "the certificate could not be
// checked", "self-signed" (subject equals issuer in RFC 2253 form) and "issued by an
// authority that is not known".
std::string describeCertificateError(std::span<const std::byte> certDer, const error& verifyErr);

}  // namespace tavik
