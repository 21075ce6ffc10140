/*
 * Seals secrets with AES-256-GCM under a per-user key file and turns them into prefixed text for
 * storage. ProtectSecret wraps the output of ProtectBytes in base64 and the prefix;
 * UnprotectSecret peels both off before UnprotectBytes decrypts and checks the tag. Both byte
 * functions call LoadKey each time, so the key file is the state they share and no key is cached
 * between calls. A missing key file is created, while one of the wrong size is reported and left
 * alone.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace corvel::platform {
namespace {

// Stored values are recognised by this text alone: if it changed, values sealed earlier would come
// back from UnprotectSecret as if they were plain.
constexpr std::string_view kPrefix = "corvel-protected:v1:";
// Binds every sealed value to this use, so the key sealing nothing else.
constexpr std::string_view kAssociatedData = "corvel secret v1";
constexpr std::size_t kKeySize = 32;
// The nonce length OpenSSL assumes for GCM unless told otherwise; neither cipher setup below sets
// one.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

core::Error keyFileError(std::string_view what, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

core::Result<std::string> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file is marked NotFound, the error on which LoadKey makes a key. A link at
    // the path, which O_NOFOLLOW rejects, is an ordinary failure.
    return core::Unexpected(core::Error(fmt::format("Unable to read {}: {}", path, std::strerror(errno)),
                                        errno == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None));
  }
  Fd closer{fd};
  // One byte more than a key, so that an overlong file shows: a 40-byte file fills all 33 bytes
  // and fails the size check, where a 32-byte buffer would pass its start off as a key.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Unexpected(keyFileError("Unable to read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) {
    return core::Failure(
        fmt::format("The secret key file {} is damaged. Remove it and enter your saved keys again.", path));
  }
  key.resize(kKeySize);
  return key;
}

// Writes a fresh key next to the final name and links it into place, so
// that two processes starting together agree on one key: the loser of the
// race reads the winner's.
core::Status CreateKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return core::Failure("The system's random source failed. Try again.");
  }
  return CreateFileAtomic(path, key);
}

core::Result<std::string> LoadKey() {
  auto config = UserConfigDir();
  if (!config) return core::Unexpected(core::Error::Wrap("No configuration folder for the secret key", config.error()));
  std::string folder = *config + "/corvel";
  std::string path = folder + "/" + std::string(kKeyFileName);
  auto key = ReadKey(path);
  if (key || !key.error().Is(core::ErrorKind::NotFound)) return key;
  if (::mkdir(config->c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Unexpected(keyFileError("Unable to create", *config, errno));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Unexpected(keyFileError("Unable to create", folder, errno));
  }
  if (auto made = CreateKey(path); !made) return core::Unexpected(made.error());
  // Reads the file back instead of using the key just generated, since the one on disk may be
  // another process's.
  return ReadKey(path);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(Bytes(out), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(Bytes(out), Bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, which must go: 28 sealed bytes encode to
  // 40 characters ending in two '=', which decode to 30 bytes, less 2.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

core::Error DamagedError() {
  return core::Error(
      "This saved secret cannot be read: it was protected by another user account or has been changed. Enter it "
      "again.");
}

}  // namespace

core::Result<std::string> ProtectBytes(std::string_view plain) {
  auto key = LoadKey();
  if (!key) return core::Unexpected(key.error());
  // GCM keeps the length of the text, so an 11-byte secret takes 12 + 11 + 16 = 39 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  // The nonce must be new for each sealing: repeating one under the same key breaks GCM.
  if (RAND_bytes(Bytes(out), kNonceSize) != 1) return core::Failure("The system's random source failed. Try again.");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed: associated data (null output) before the text, and the tag only after the
  // final call. The first failing step stops the chain.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(*key), Bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(kAssociatedData),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceSize, &len, Bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                Bytes(out) + kNonceSize + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return core::Failure("Unable to protect the secret: the cipher failed.");
  return out;
}

core::Result<std::string> UnprotectBytes(std::string_view sealed) {
  // Also keeps the body length below from wrapping around. A sealed empty secret is exactly 28
  // bytes and passes.
  if (sealed.size() < kNonceSize + kTagSize) return core::Unexpected(DamagedError());
  // If the key file is gone, this makes a new key, and the value then fails the tag check as
  // damaged.
  auto key = LoadKey();
  if (!key) return core::Unexpected(key.error());
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(body.size(), '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The associated data must match what ProtectBytes used, and the tag must be set before the
  // final call, which compares it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(*key), Bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(kAssociatedData),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // The text was decrypted before the tag was checked, so on failure it is wiped rather than
    // returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return core::Unexpected(DamagedError());
  }
  return plain;
}

core::Result<std::string> ProtectSecret(std::string_view plain) {
  auto sealed = ProtectBytes(plain);
  if (!sealed) return core::Unexpected(sealed.error());
  return std::string(kPrefix) + Base64(*sealed);
}

bool IsProtectedSecret(std::string_view stored) { return stored.starts_with(kPrefix); }

core::Result<std::string> UnprotectSecret(std::string_view stored) {
  if (!IsProtectedSecret(stored)) return std::string(stored);
  auto sealed = Unbase64(stored.substr(kPrefix.size()));
  if (!sealed) return core::Unexpected(DamagedError());
  return UnprotectBytes(*sealed);
}

}  // namespace corvel::platform
