// A release site on 127.0.0.1 over HTTPS with a certificate made by the
// openssl tool, and a release key of the test's own: serves a signed update
// manifest and release files, for the self-update tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/temp_dir.h"
#include "net/http_server.h"

namespace corvel::testkit {

// An ECDSA P-256 key pair that signs manifests.
class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_EC_gen("P-256")) {}
  // The private key of a PEM file (a build's test release key); null when
  // the file holds none, which makes every signature empty.
  explicit ReleaseKey(const std::string& pemFile) : key_(nullptr) {
    if (FILE* f = std::fopen(pemFile.c_str(), "r")) {
      key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  bool Ok() const { return key_ != nullptr; }
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  // The public half as a PEM SubjectPublicKeyInfo block.
  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }

  // The DER ECDSA signature over the SHA-256 of `payload`.
  std::string Sign(std::string_view payload) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return sig;
  }

  // The envelope {"payload", "signature"} of a manifest's JSON text.
  std::string Envelope(std::string_view manifest) const {
    return "{\"payload\":\"" + Base64(manifest) + "\",\"signature\":\"" + Base64(Sign(manifest)) + "\"}";
  }

  static std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  static std::string SHA256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// The release site: GET /manifest.json answers the set manifest (404 while
// none is set), GET /files/{name} the set files.
class ReleaseServer {
 public:
  ReleaseServer() {
    const std::string base = dir_ / "site";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            base + ".key -out " + base + ".pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    cert_ = dir_.Read("site.pem");
    net::Router router;
    router.Handle("GET /manifest.json", [this](net::ResponseWriter& w, net::Request&) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = manifest_;
      }
      if (body.empty()) {
        w.WriteHeader(404);
        return;
      }
      w.Write(body);
    });
    router.Handle("GET /files/{name}", [this](net::ResponseWriter& w, net::Request& r) {
      std::string body;
      bool found = false;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(r.PathValue("name"));
        if (it != files_.end()) {
          body = it->second;
          found = true;
        }
      }
      if (!found) {
        w.WriteHeader(404);
        return;
      }
      w.Write(body);
    });
    net::ServerOptions options;
    options.cert_pem = cert_;
    options.key_pem = dir_.Read("site.key");
    // The client loads the system's roots in the middle of its handshake,
    // which takes seconds in a sanitized build on a busy machine: the site
    // waits for a handshake and a head as long as a test may run.
    options.header_timeout = std::chrono::minutes(10);
    server_ = std::make_unique<net::Server>(std::move(router), options);
    if (!server_->Start("127.0.0.1:0")) server_.reset();
  }
  ~ReleaseServer() {
    if (server_) server_->Shutdown(std::chrono::seconds(2));
  }

  bool Ok() const { return server_ != nullptr; }
  // The certificate clients must trust.
  const std::string& CertPEM() const { return cert_; }
  std::string URL(std::string_view path) const { return "https://" + server_->Address() + std::string(path); }
  std::string ManifestURL() const { return URL("/manifest.json"); }

  void SetManifest(std::string envelope) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(envelope);
  }
  // Serves `content` at /files/<name>; returns its address.
  std::string AddFile(const std::string& name, std::string content) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(content);
    return URL("/files/" + name);
  }

 private:
  TempDir dir_;
  std::string cert_;
  std::mutex mu_;
  std::string manifest_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace corvel::testkit
