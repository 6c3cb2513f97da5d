/*
 * Decides whether an SSH host key was accepted by the user, and turns refused keys and
 * certificates into errors and display text. hostKeyCallback normalises the accepted fingerprints
 * once; the check it returns hashes the presented key, looks up the hex form and on a miss builds
 * one error that goes both to the shared holder and to the caller. For certificates,
 * certificateError attaches a fault and describeCertificateError reads it back, parsing the
 * certificate only when the fault is an unknown authority.
 */
#include "secure/trust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string_view>

#include "base/base64.h"
#include "base/utf8.h"

namespace tavik {
namespace {

using digest = std::array<unsigned char, 32>;

digest sha256(std::span<const std::byte> data) {
  digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hexOf(const digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string trimLower(std::string_view s) {
  std::string out(utf8::trimSpace(s));
  for (char& c : out) {
    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters are 0x80 or above and
    // pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The key type name: the blob's first SSH string (uint32 length, then the bytes).
// The name reaches the user's screen, so anything but a short printable name is
// reported as "unknown" rather than passed on.
std::string keyTypeName(std::span<const std::byte> blob) {
  constexpr std::size_t kMaxName = 64;
  if (blob.size() < 4) return "unknown";
  std::uint32_t len = 0;
  // Most significant byte first: 00 00 00 0b gives 11, the length of "ssh-ed25519".
  for (int i = 0; i < 4; ++i) len = (len << 8) | std::to_integer<std::uint32_t>(blob[i]);
  // The size check above keeps blob.size() - 4 from wrapping around when the blob is shorter than
  // the length field.
  if (len == 0 || len > kMaxName || len > blob.size() - 4) return "unknown";
  std::string name;
  for (std::byte b : blob.subspan(4, len)) {
    const char c = static_cast<char>(b);
    // Bytes from 0x80 up fail the first test where char is signed and the second where it is
    // unsigned. A space (0x20) is refused too.
    if (c < 0x21 || c > 0x7e) return "unknown";
    name += c;
  }
  return name;
}

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string rfc2253(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before bio is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

bool selfSigned(std::span<const std::byte> certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  std::unique_ptr<X509, x509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  if (!cert) return false;
  return rfc2253(X509_get_subject_name(cert.get())) == rfc2253(X509_get_issuer_name(cert.get()));
}

}  // namespace

error certificateError(certificateFault fault, std::string text) {
  return error(errorKind::kPlain, std::move(text), fault);
}

std::string sha256Hex(std::span<const std::byte> data) { return hexOf(sha256(data)); }

std::set<std::string> trustedSet(const std::vector<std::string>& trusted) {
  std::set<std::string> out;
  for (const std::string& t : trusted) out.insert(trimLower(t));
  return out;
}

void trustHolder::set(std::optional<error> err) {
  mutexLock lock(mu_);
  err_ = std::move(err);
}

std::optional<error> trustHolder::get() const {
  mutexLock lock(mu_);
  // The copy is made while the lock is still held, so a concurrent set cannot change it midway.
  return err_;
}

std::string sshFingerprintDisplay(std::span<const std::byte> keyBlob) {
  const digest d = sha256(keyBlob);
  return "SHA256:" + base64::encodeRaw(std::as_bytes(std::span(d)));
}

hostKeyCheck hostKeyCallback(const std::vector<std::string>& trusted,
                             std::shared_ptr<trustHolder> holder) {
  // The set is built here and owned by the check, so later changes to the caller's vector have no
  // effect on it.
  return [accepted = trustedSet(trusted), holder = std::move(holder)](
             const std::string& /*host*/, const std::string& /*address*/,
             std::span<const std::byte> keyBlob) -> status {
    std::string fingerprint = sha256Hex(keyBlob);
    if (accepted.contains(fingerprint)) return {};
    error err = trustError(std::move(fingerprint), keyTypeName(keyBlob), "",
                           sshFingerprintDisplay(keyBlob));
    if (holder) holder->set(err);
    return fail(err);
  };
}

std::string describeCertificateError(std::span<const std::byte> certDer, const error& verifyErr) {
  const certificateFault* fault = verifyErr.findPayload<certificateFault>();
  if (fault == nullptr) return "the certificate could not be checked";
  // A name or date fault is reported as such even when the certificate is also self-signed.
  switch (*fault) {
    case certificateFault::nameMismatch:
      return "the certificate is made for another name";
    case certificateFault::expired:
      return "the certificate has expired or is not valid yet";
    case certificateFault::unknownAuthority:
      break;
  }
  if (selfSigned(certDer)) return "self-signed";
  return "issued by an authority that is not known";
}

}  // namespace tavik
