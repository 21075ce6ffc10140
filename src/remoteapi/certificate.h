// The private, self-signed certificate that both programs serve the remote
// API with. Clients trust it by its fingerprint, not by an authority.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvel::remoteapi {

// A loaded certificate chain with its private key.
struct TlsCertificate {
  std::vector<std::string> Chain;  // DER of each certificate, leaf first
  std::string CertPEM;             // the chain as PEM "CERTIFICATE" blocks
  std::string KeyPEM;              // the key as a PEM "PRIVATE KEY" block (PKCS#8)
};

// Loads the certificate and key the program serves with.
//
// Exactly one of `cert_file` and `key_file` given fails with "Set both
// -tls-cert and -tls-key"; both given are loaded as they are. Neither given
// uses server.crt and server.key in `folder`, making a new self-signed
// ECDSA P-256 pair there first when there is none (folder 0700, files 0600,
// each written through a synced temporary file and a rename). A pair left
// incomplete by an interrupted write (a key without its certificate) or a
// certificate whose key is not its own is made afresh rather than blocking
// every start; a certificate without a key is an error.
core::Result<TlsCertificate> Certificate(const std::string& folder, const std::string& cert_file,
                                         const std::string& key_file);

// SHA-256 of the leaf certificate's DER bytes as 64 lower-case hex digits;
// empty for a certificate without a chain.
std::string Fingerprint(const TlsCertificate& cert);

}  // namespace corvel::remoteapi
