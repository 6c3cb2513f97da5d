// The chain is built by the system's chain engine for the current user, which
// searches the ROOT stores for the anchor and the CA store for intermediates, and
// is given the certificates the server sent. Roots that Windows installs only when
// first needed (its automatic root update from Windows Update) are fetched by that
// same engine while it builds the chain, and then count as trusted roots: a server
// whose root Windows would trust for a browser on this machine is trusted here, even
// when it is the first to need that root.
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <memory>
#include <string>

#include "secure/system_store.h"
#include "secure/trust.h"

namespace tavik {
namespace {

struct certFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct storeClose {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
struct chainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};
using certPtr = std::unique_ptr<const CERT_CONTEXT, certFree>;
using storePtr = std::unique_ptr<void, storeClose>;
using chainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, chainFree>;

std::string hex(DWORD code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(code));
  return buf;
}

certPtr parse(std::span<const std::byte> der) {
  return certPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size())));
}

// Issued by itself and signed by its own key: what a chain's anchor must be. A chain
// that stops at anything else is partial, however the engine rated it.
bool selfSigned(const CERT_CONTEXT* cert) {
  if (!CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                  &cert->pCertInfo->Issuer)) {
    return false;
  }
  return CryptVerifyCertificateSignatureEx(
             0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
             const_cast<CERT_CONTEXT*>(cert), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
             const_cast<CERT_CONTEXT*>(cert), 0, nullptr) != FALSE;
}

error unknownAuthority(const std::string& why) {
  return certificateError(certificateFault::unknownAuthority, "x509: " + why);
}

}  // namespace

status verifyWithSystemStore(std::span<const std::byte> leafDer,
                             const std::vector<std::vector<std::byte>>& sentDer) {
  certPtr leaf = parse(leafDer);
  if (!leaf) return fail("x509: the server's certificate cannot be read");
  storePtr sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return fail("x509: no memory for the server's certificates");
  for (const auto& der : sentDer) {
    CertAddEncodedCertificateToStore(
        sent.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  const CERT_CHAIN_CONTEXT* raw = nullptr;
  // No revocation check, as on the other systems, and no intermediates fetched from
  // the addresses certificates name (AIA): those come from the CA store or the
  // server. The automatic root update stays on (see the top of this file).
  if (!CertGetCertificateChain(HCCE_CURRENT_USER, leaf.get(), nullptr, sent.get(), &para,
                               CERT_CHAIN_DISABLE_AIA, nullptr, &raw)) {
    return fail("x509: the certificate chain could not be built (" + hex(GetLastError()) + ")");
  }
  chainPtr chain(raw);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return fail(unknownAuthority("no chain to a trusted root"));
  }

  const DWORD status = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* anchor = simple->rgpElement[simple->cElement - 1]->pCertContext;
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return fail(unknownAuthority("the certificate chain ends in a root that is not trusted"));
  }
  if (!selfSigned(anchor)) {
    return fail(unknownAuthority("the issuer of the certificate chain is not known"));
  }
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    return fail(certificateError(certificateFault::expired,
                                 "x509: certificate has expired or is not yet valid"));
  }
  constexpr DWORD kIgnored =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((status & ~kIgnored) != CERT_TRUST_NO_ERROR) {
    return fail("x509: the certificate chain is not valid (status " + hex(status) + ")");
  }

  // The SSL policy has the last word on anything the flags do not show. It is given
  // no server name: the caller checks the name, with the same rules as on the other
  // systems.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
    return fail("x509: the certificate chain could not be checked (" + hex(GetLastError()) + ")");
  }
  switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK:
      return {};
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return fail(unknownAuthority("the certificate chain ends in a root that is not trusted"));
    case CERT_E_EXPIRED:
      return fail(certificateError(certificateFault::expired,
                                   "x509: certificate has expired or is not yet valid"));
    default:
      return fail("x509: the certificate chain is refused (" + hex(verdict.dwError) + ")");
  }
}

}  // namespace tavik
