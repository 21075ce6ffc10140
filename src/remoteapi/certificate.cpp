/*
 * Supplies the certificate and key for the TLS server and computes the fingerprint that identifies
 * them. Certificate decides where the pair comes from: LoadPair reads the files given or those in
 * the folder, and MakePair writes a new pair there when the certificate is absent or the key does
 * not match it. A new pair is read back through LoadPair, so it passes the same checks as an old
 * one. Failing OpenSSL calls leave their reasons in a queue shared by the whole thread, so the
 * code reads or clears it before going on.
 */
#include "remoteapi/certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "platform/files.h"

namespace corvel::remoteapi {
namespace {

// The free function is a template argument, so the smart pointers below store no function pointer
// and release each OpenSSL object on every return path.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BigPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

std::string OpenSSLReason() {
  // Takes the oldest queued error, which is usually the root cause, and drops the rest so that
  // they cannot be reported for a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

core::Error SystemError(std::string_view what, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Unexpected(SystemError("Unable to read", path, errno));
  std::ostringstream data;
  data << in.rdbuf();
  // Only the input stream is checked. An empty file sets the fail bit on the output stream
  // instead, and so comes back as an empty string, not as an error.
  if (in.bad()) return core::Unexpected(SystemError("Unable to read", path, errno));
  return data.str();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and has no terminator, so the text is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string PemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, as LoadPair needs it, having no password to offer.
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

// Stands in for OpenSSL's default callback, which would ask for a password on the terminal and
// hold up the start.
int NoPassword(char*, int, int, void*) { return 0; }

enum class LoadFailure { Other, Mismatch };

// The failure defaults to Other, so the returns in LoadPair that give just an error mark it as one
// that must not cause the pair to be replaced.
struct Loaded {
  core::Result<TlsCertificate> pair;
  LoadFailure failure = LoadFailure::Other;
};

// Reads a PEM certificate chain and a PEM private key, as a TLS server
// loads them: every certificate block of the chain file, the first private
// key of the key file, and the key must belong to the leaf.
Loaded LoadPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_text = ReadFile(cert_file);
  if (!cert_text) return {core::Unexpected(cert_text.error())};
  auto key_text = ReadFile(key_file);
  if (!key_text) return {core::Unexpected(key_text.error())};

  TlsCertificate out;
  std::vector<X509Ptr> chain;
  BioPtr cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  while (X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr)) {
    chain.emplace_back(cert);
  }
  // Even a normal end of the file leaves a "no start line" error queued, which a later failure
  // would otherwise report as its reason.
  ERR_clear_error();
  if (chain.empty()) {
    return {core::Failure(fmt::format("The certificate file {} holds no PEM certificate.", cert_file))};
  }
  for (auto& cert : chain) {
    // A null pointer makes i2d_X509 allocate the buffer, which is why it is freed once its bytes
    // are copied.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return {core::Failure(fmt::format("Unable to encode the certificate of {}: {}", cert_file, OpenSSLReason()))};
    out.Chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    // The PEM text is written anew from the parsed certificates, so remarks or other blocks in the
    // file are not carried over.
    out.CertPEM += PemOf(cert.get());
  }

  BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    return {core::Failure(fmt::format("The key file {} holds no unencrypted PEM private key.", key_file))};
  }
  // Compares the key with the first certificate only, so a chain file must begin with the leaf.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return {core::Failure(fmt::format("The private key in {} does not belong to the certificate in {}.", key_file,
                                      cert_file)),
            LoadFailure::Mismatch};
  }
  out.KeyPEM = PemOf(key.get());
  return {std::move(out)};
}

core::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext appends a copy, so ext still owns and frees its own object.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return core::Failure(fmt::format("Unable to make the server certificate: {}", OpenSSLReason()));
  }
  return {};
}

// One calendar year after `t`, in UTC (29 February moves to 1 March).
std::time_t OneYearLater(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 1;
  // timegm normalises a day that the new year lacks. Adding to the calendar year also keeps the
  // date across a leap day, where a fixed 365 days would fall one short.
  return timegm(&tm);
}

// A new self-signed ECDSA P-256 certificate for "localhost", written as
// server.key, then server.crt.
core::Status MakePair(const std::string& folder) {
  auto fail = [](std::string_view step) {
    return core::Failure(fmt::format("Unable to make the server certificate ({}): {}", step, OpenSSLReason()));
  };
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("key");

  // Every certificate made here has the same issuer name, so 128 random bits tell them apart.
  // BN_bin2bn reads the bytes as unsigned, so the serial is never negative.
  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) return fail("serial number");
  BigPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  X509Ptr cert(X509_new());
  if (!serial || !cert) return fail("certificate");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return fail("serial number");

  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("corvel server"), -1, -1, 0) != 1 ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("subject");
  }
  // Starting a minute in the past lets a client whose clock runs slightly behind accept a new
  // certificate at once. The year is counted from that earlier moment.
  std::time_t not_before = std::time(nullptr) - 60;
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), OneYearLater(not_before))) {
    return fail("validity");
  }
  if (auto s = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !s) return s;
  if (auto s = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !s) return s;
  if (auto s = AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"); !s) return s;
  // Signing comes last because the signature covers the names, dates and extensions; a change
  // after it would make the certificate invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("signature");

  std::string key_pem = PemOf(key.get());
  std::string cert_pem = PemOf(cert.get());
  if (key_pem.empty() || cert_pem.empty()) return fail("encoding");

  if (auto s = platform::MakeFolders(folder); !s) return s;
  // The key goes first: an interruption leaves at most a key without its
  // certificate, which the next start replaces.
  if (auto s = platform::WriteFileAtomic(folder + "/server.key", key_pem); !s) return s;
  // Certificate looks for this file to decide whether a pair exists, so it is written last. If a
  // replacement stops between the two writes, the old certificate is left with the new key, a
  // mismatch that the next start repairs.
  return platform::WriteFileAtomic(folder + "/server.crt", cert_pem);
}

// Whether the path names something; errors other than "not found" count as
// present, so that loading reports them.
bool Present(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a missing file counts as present and is not taken
  // for a missing pair. errno is read only after a failed call.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

core::Result<TlsCertificate> Certificate(const std::string& folder, const std::string& cert_file,
                                         const std::string& key_file) {
  if (cert_file.empty() != key_file.empty()) return core::Failure("Set both -tls-cert and -tls-key");
  // Files named by the caller are only read; even a mismatch is reported and nothing is made in
  // their place.
  if (!cert_file.empty()) return LoadPair(cert_file, key_file).pair;

  // Without the dot, an empty folder would turn the paths into "/server.crt" and "/server.key", at
  // the root.
  const std::string dir = folder.empty() ? std::string(".") : folder;
  const std::string cert_path = dir + "/server.crt";
  const std::string key_path = dir + "/server.key";
  // Only the certificate is looked for. When it exists without its key, LoadPair fails to read the
  // key and that error is returned, leaving the certificate untouched.
  if (!Present(cert_path)) {
    // Neither file, or a key whose certificate was never written.
    if (auto made = MakePair(dir); !made) return core::Unexpected(made.error());
  }
  Loaded loaded = LoadPair(cert_path, key_path);
  // Files that cannot be read or parsed are reported and kept; only a proven mismatch leads to
  // replacement.
  if (loaded.pair || loaded.failure != LoadFailure::Mismatch) return std::move(loaded.pair);
  // A certificate beside a key that is not its own cannot serve: replace
  // the pair rather than fail at every start.
  if (auto made = MakePair(dir); !made) return core::Unexpected(made.error());
  // The second load is final, so a pair that still fails is reported rather than made again.
  return LoadPair(cert_path, key_path).pair;
}

// Covers the leaf alone, so other certificates in the chain do not affect it. A pair made afresh
// has a new fingerprint, and clients that trusted the old one must be given the new one.
std::string Fingerprint(const TlsCertificate& cert) {
  if (cert.Chain.empty()) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(cert.Chain.front().data(), cert.Chain.front().size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(size * 2);
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the 32 bytes of SHA-256 always
  // give 64 digits.
  for (unsigned int i = 0; i < size; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

}  // namespace corvel::remoteapi
