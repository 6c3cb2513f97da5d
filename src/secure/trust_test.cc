/*
 * Checks fingerprints, the accepted set, the holder, the host key check and the certificate
 * wording against fixed values. One real Ed25519 key with known hex and display fingerprints
 * serves the hashing, set and host key tests, while malformed blobs exercise the type name parser
 * through the public check. Certificates are built in memory by certDer, so that the relation of
 * subject to issuer can be chosen for each case. Nothing here opens a connection; host names and
 * addresses are only arguments.
 */
#include "secure/trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

namespace tavik {
namespace {

std::span<const std::byte> bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::byte> fromBase64(std::string_view b64) {
  // Base64 turns four characters into three bytes, so a buffer as long as the input is more than
  // large enough; the resize below cuts it to the decoded length.
  std::vector<std::byte> out(b64.size());
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) out.pop_back();
  return out;
}

// A key from `ssh-keygen -t ed25519`, with the fingerprints ssh-keygen -lf printed.
constexpr std::string_view kEd25519 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIP3fDLHoeWWQDbgAHY08EaZVoP+CTflUiF4Kmv5GTnru";
constexpr std::string_view kEd25519Hex =
    "725528a88db88e9af50e093792440eb49f44e640ce3427b1152daf6d55d35f14";
constexpr std::string_view kEd25519Display = "SHA256:clUoqI24jpr1Dgk3kkQOtJ9E5kDONCexFS2vbVXTXxQ";

TEST(Trust, Sha256HexMatchesKnownDigests) {
  EXPECT_EQ(sha256Hex(bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(fromBase64(kEd25519)), kEd25519Hex);
}

TEST(Trust, DisplayFormIsOpenSSHs) {
  EXPECT_EQ(sshFingerprintDisplay(fromBase64(kEd25519)), kEd25519Display);
  // The prefix "SHA256:" has 7 characters. A 32-byte digest takes 44 base64 characters with one
  // padding sign, hence 43 without it.
  EXPECT_EQ(sshFingerprintDisplay(fromBase64(kEd25519)).size(), 7u + 43u);
}

TEST(Trust, TrustedSetTrimsAndLowerCases) {
  const std::string hex(kEd25519Hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::set<std::string> set =
      trustedSet({upper, "  " + hex + "\n", "\t" + hex + " \r\n", std::string(kEd25519Display)});
  // The three spellings of the hex fingerprint collapse into one entry. The display form stays as
  // a second one, since entries are normalised but not checked for being hexadecimal.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(hex));
  EXPECT_TRUE(trustedSet({}).empty());
  // White space is Unicode's; other invisible characters are not white space.
  struct {
    std::string entry;
    bool matches;
  } cases[] = {
      {"\u00A0" + hex + "\u00A0", true}, {"\u3000 " + upper + "\u2003\t", true},
      {"\u2029" + hex + "\u202F", true}, {"\u200B" + hex, false},
      {hex + "\uFEFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trustedSet({c.entry}).contains(hex), c.matches) << c.entry;
  }
}

TEST(Trust, HolderKeepsTheLastError) {
  trustHolder h;
  EXPECT_FALSE(h.get().has_value());
  h.set(trustError("aa", "tls", "self-signed", ""));
  h.set(trustError("bb", "tls", "self-signed", ""));
  ASSERT_TRUE(h.get().has_value());
  // The second set replaces the first error rather than queueing behind it, so "bb" is what
  // remains.
  EXPECT_EQ(h.get()->findPayload<trustErrorData>()->fingerprint, "bb");
  EXPECT_TRUE(h.get().has_value());  // get does not empty the slot
  h.set(std::nullopt);
  EXPECT_FALSE(h.get().has_value());
}

TEST(Trust, HostKeyAcceptedOnlyByHexFingerprint) {
  const std::vector<std::byte> key = fromBase64(kEd25519);
  struct testCase {
    std::vector<std::string> trusted;
    bool accepted;
  };
  const std::string hex(kEd25519Hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last three must be refused: a digest whose first byte 72 became 00, the display form, and
  // the display form without its 7-character prefix. The lookup compares hex text only, so a
  // base64 fingerprint of the right key does not match.
  const testCase cases[] = {
      {{}, false},
      {{hex}, true},
      {{upper}, true},
      {{" \n" + hex + "\t\n"}, true},
      {{"00" + hex.substr(2)}, false},
      {{std::string(kEd25519Display)}, false},
      {{std::string(kEd25519Display).substr(7)}, false},
  };
  for (const testCase& tc : cases) {
    // A new holder for each case, so that an error recorded by an earlier refusal cannot show up
    // in an accepted one.
    auto holder = std::make_shared<trustHolder>();
    status st = hostKeyCallback(tc.trusted, holder)("example.org", "127.0.0.1:22", key);
    EXPECT_EQ(st.has_value(), tc.accepted) << (tc.trusted.empty() ? "" : tc.trusted[0]);
    if (tc.accepted) {
      // An accepted key must leave the holder untouched, not merely return success.
      EXPECT_FALSE(holder->get().has_value());
      continue;
    }
    ASSERT_EQ(st.error().kind(), errorKind::kTrust);
    const trustErrorData* d = st.error().findPayload<trustErrorData>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fingerprint, kEd25519Hex);
    EXPECT_EQ(d->kind, "ssh-ed25519");
    EXPECT_EQ(d->display, kEd25519Display);
    // Host key errors carry no reason; the fingerprint, kind and display form describe the
    // refusal.
    EXPECT_EQ(d->reason, "");
    ASSERT_TRUE(holder->get().has_value());
    EXPECT_EQ(holder->get()->findPayload<trustErrorData>()->fingerprint, kEd25519Hex);
  }
}

TEST(Trust, HostKeyTypeNameIsBoundsChecked) {
  struct testCase {
    std::string blob;
    std::string kind;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at the first of which a plain literal would end as a
  // string. The last blob is written as two literals because the e of "ecdsa" is a hex digit and
  // would otherwise be read as part of the \x13 escape; 0x13 is 19, the length of that name.
  const testCase cases[] = {
      {""s, "unknown"},
      {"\0\0\0"s, "unknown"},
      {"\0\0\0\0"s, "unknown"},
      {"\0\0\0\x0bssh-ed"s, "unknown"},             // length past the end
      {"\xff\xff\xff\xffssh-ed25519"s, "unknown"},  // huge length
      {"\0\0\0\x03a\nb"s, "unknown"},               // not printable
      {"\0\0\0\x07ssh-rsa\0\0\0\x01\x03"s, "ssh-rsa"},
      {"\0\0\0\x13"
       "ecdsa-sha2-nistp256"s,
       "ecdsa-sha2-nistp256"},
  };
  for (const testCase& tc : cases) {
    // With nothing trusted every blob is refused, which brings its type name out in the error. The
    // null holder also shows that recording is optional.
    status st = hostKeyCallback({}, nullptr)("h", "a", bytes(tc.blob));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().findPayload<trustErrorData>()->kind, tc.kind);
    // The fingerprint covers the whole blob, so it is reported even when the type name cannot be
    // read.
    EXPECT_EQ(st.error().findPayload<trustErrorData>()->fingerprint, sha256Hex(bytes(tc.blob)));
  }
}

TEST(Trust, HolderIsSharedSafelyBetweenChecks) {
  auto holder = std::make_shared<trustHolder>();
  // An empty trusted list makes each call a refusal, so all four threads keep writing to the one
  // holder while also reading it.
  hostKeyCheck check = hostKeyCallback({}, holder);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it; check and holder may be
    // captured by reference because the threads are joined before they go out of scope.
    threads.emplace_back([&, i] {
      const std::string blob = "\0\0\0\x01k" + std::to_string(i);
      for (int j = 0; j < 200; ++j) {
        (void)check("h", "a", bytes(blob));
        (void)holder->get();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(holder->get().has_value());
}

// A certificate with the given subject and issuer common names; the signature is
// never checked here.
std::vector<std::byte> certDer(const char* subject, const char* issuer) {
  // The certificate is signed with its own fresh key whatever issuer is named, so two certificates
  // differ in the self-signed test only by their names.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // The first -1 takes the length from the terminated string; the next -1 and the 0 append the
  // entry as a new name component.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why der is released with
  // OPENSSL_free after the copy.
  const int len = i2d_X509(x, &der);
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(der),
                             reinterpret_cast<std::byte*>(der) + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(Trust, DescribeCertificateErrorFollowsTheRulesInOrder) {
  const std::vector<std::byte> self = certDer("example.org", "example.org");
  const std::vector<std::byte> issued = certDer("example.org", "Some CA");
  const error name = certificateError(certificateFault::nameMismatch, "name");
  const error expired = certificateError(certificateFault::expired, "expired");
  const error unknown = certificateError(certificateFault::unknownAuthority, "unknown");
  // This error carries no certificateFault, so the answer must be the general one for either
  // certificate.
  const error other("x509: certificate signature failure");
  struct testCase {
    // A reference, so self and issued must outlive the table.
    const std::vector<std::byte>& cert;
    error err;
    std::string want;
  };
  // Pairing self with a name fault shows that the fault is looked at before the certificate. The
  // wrapped errors show that the payload is still found beneath an added prefix.
  const testCase cases[] = {
      {self, name, "the certificate is made for another name"},
      {self, wrapError("tls: ", name), "the certificate is made for another name"},
      {issued, expired, "the certificate has expired or is not valid yet"},
      {issued, other, "the certificate could not be checked"},
      {self, other, "the certificate could not be checked"},
      {self, unknown, "self-signed"},
      {issued, unknown, "issued by an authority that is not known"},
      {issued, wrapError("tls: ", unknown), "issued by an authority that is not known"},
  };
  for (const testCase& tc : cases) {
    EXPECT_EQ(describeCertificateError(tc.cert, tc.err), tc.want) << tc.err.text();
  }
  // A certificate that does not parse is not self-signed.
  EXPECT_EQ(describeCertificateError(bytes("junk"), unknown),
            "issued by an authority that is not known");
}

}  // namespace
}  // namespace tavik
