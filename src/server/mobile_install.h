// The phone app's one-shot installers: a pinned Debian root file system
// into a new folder, and Claude Code from its signed package repository.
// Every download is checked against a pinned SHA-256 digest before
// anything of it is unpacked or used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvel::server {

struct installerConfig {
  // Claude Code's package repository: its signing key and its APT address.
  std::string keyURL;
  std::string aptURL;
  std::string keyDigest;  // SHA-256 of the signing key, lower-case hex
  // The container registry: its token service and the layer's address.
  std::string tokenURL;
  std::string service;
  std::string layerURL;
  std::string layerDigest;  // SHA-256 of the layer, lower-case hex
  std::uint64_t layerSize = 0;
  // An extra trusted certificate (PEM) for the downloads; empty uses the
  // system's store only.
  std::string caPEM;
  // Where /etc lies: "" on the phone's Debian system.
  std::string systemRoot;
  // The package commands, run in order after the APT files are written.
  std::vector<std::vector<std::string>> commands;
};

// The configuration the program installs with.
installerConfig defaultInstallerConfig();

core::Status installMobileClaude(const core::Context& ctx, const installerConfig& config);
core::Status installMobileDebian(const core::Context& ctx, const installerConfig& config, const std::string& target);

// Unpacks the gzip-compressed tar file at `archive` into the new folder
// `target`, which is removed again when unpacking fails.
core::Status extractMobileDebian(const std::string& target, const std::string& archive);

// Go's path.Clean on a slash-separated name.
std::string cleanSlashPath(std::string_view name);

}  // namespace corvel::server
