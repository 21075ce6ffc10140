// Per-user protection of secrets at rest (API keys, bearer tokens): what is
// protected here can be read back only by the same user account.
//
// POSIX form: AES-256-GCM under a random 32-byte key kept in the file
// "secret.key" of the "corvel" folder in the user's configuration folder
// (folder 0700, file 0600), made on first use.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::platform {

// The key file's name in the "corvel" folder of the configuration folder.
inline constexpr std::string_view kKeyFileName = "secret.key";

// The protected bytes of `plain`: a 12-byte nonce, the cipher text and the
// 16-byte tag.
core::Result<std::string> ProtectBytes(std::string_view plain);
// `plain` back from ProtectBytes' output. Fails for data protected by
// another account or changed since.
core::Result<std::string> UnprotectBytes(std::string_view sealed);

// The text form kept in settings files: "corvel-protected:v1:" followed by
// the standard base64 of ProtectBytes.
core::Result<std::string> ProtectSecret(std::string_view plain);
// Whether a stored text is in the protected form.
bool IsProtectedSecret(std::string_view stored);
// A stored text in the protected form made plain; any other text is a plain
// value and comes back unchanged.
core::Result<std::string> UnprotectSecret(std::string_view stored);

}  // namespace corvel::platform
