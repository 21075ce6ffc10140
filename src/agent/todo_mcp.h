// The loopback MCP server that lends a Claude Code run the engine's tools:
// JSON-RPC 2.0 over HTTP on 127.0.0.1, one bearer token per run, and the
// `mcp.json` file that tells Claude Code where it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// One running server. Close (or the destructor) shuts the server down at
// once and removes the temporary folder that holds `mcp.json`.
class todoMCP {
 public:
  virtual ~todoMCP() = default;
  // The path of `mcp.json`.
  virtual const std::string& Path() const = 0;
  virtual void Close() = 0;
};

// Starts the server for a run: `ctx` is the run's tool context (its end
// refuses further tool calls), `emit` the run's emitter, `cfg` the run's
// Config (kept as a copy).
core::Result<std::unique_ptr<todoMCP>> startTodoMCP(const core::Context& ctx, const Emitter& emit, const Config& cfg);

// The core tools that the server offers in launcher mode (ProjectTools
// set): the available core tools without "checkpoint"; empty otherwise.
std::vector<core::Json> projectMCPTools(const Config& cfg);

}  // namespace corvel::agent
