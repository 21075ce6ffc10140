// Self-update: downloading a release file, checking it and installing it
// over the running program. Nothing here restarts or keeps state between
// calls; two installations into one folder at once are the caller's to
// prevent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "update/update.h"

namespace corvel::update {

// Downloads `url` into `dest` (created with mode 0700) and checks its size
// and SHA-256 (hexadecimal, either case). On failure nothing is left at
// `dest` once it was created. `ca_pem` adds a trusted certificate.
core::Status Download(const core::Context& ctx, const std::string& url, std::string_view sha256,
                      std::int64_t size, const std::string& dest, const std::string& ca_pem = "");

// Downloads this program's file of the verified manifest, unpacks it next
// to the running executable and moves every unpacked file over the
// installed one, keeping the previous one as "<name>.old". Returns the
// running executable's path to restart into.
core::Result<std::string> Install(const core::Context& ctx, std::string_view program, const Manifest& manifest,
                                  const Source& source);
core::Result<std::string> Install(const core::Context& ctx, std::string_view program, const Manifest& manifest);

// The folder an installation writes into: the executable's folder, or its
// parent in the launcher layout (a "software" folder beside
// "corvel-software.cmd").
std::string InstallDir(const std::string& executable);

// Where an archive entry lands inside the staging folder; fails with
// "invalid path %q" for a name that would leave it or names nothing.
core::Result<std::string> Staged(const std::string& staging, std::string_view name);

}  // namespace corvel::update
