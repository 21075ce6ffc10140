// Command safety: which command lines only read, and how the shell tool's
// approval is asked (question and the detail that the reviewer parses).
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// Whether a command line for the tools' shell or a terminal only reads:
// none of the characters ; | & ` $ ( ) { } < > !, no control byte (C0 or
// DEL: a terminal's line editor acts on them), words split at ASCII blanks
// as bash splits them (no other space ends a word), a first word (any
// letter case, bare: no slash, nothing beyond printable ASCII) from the
// read-only list (gc, gi, ls, cat, dir, gci, pwd, sls,
// echo, type, get-item, test-path, get-content, get-location, resolve-path,
// write-output, get-childitem, select-string, measure-object), and no later
// word beginning with "-outfile". Empty or malformed text is not read-only.
bool classifyPowerShell(std::string_view command);

// Whether every word after the command in a line that classifyPowerShell
// passes names a path that, taken from `base` (the folder the shell runs
// in; the workspace when empty) and resolved as the kernel resolves it,
// stays inside the workspace and is none of the program's credential files
// (CredentialFiles with `dataDir`). A word that bash could still expand (an
// unquoted glob character or "~"), an absolute or ".." name that resolves
// nowhere, or a quote left open fails it, and so does a `base` outside the
// workspace.
bool readsInsideWorkspace(std::string_view command, std::string_view workspace, std::string_view dataDir,
                          std::string_view base = {});

// How one shell command is approved.
struct ShellApproval {
  bool needed = true;
  std::string question;  // "Run command?" or "Run outside the sandbox?"
  std::string detail;    // workspace, "\n\n$ ", the command [, "\n\nWhy: ", justification]
};

// The approval of a shell command under the run's approval policy. Without
// a reviewer in the policy ("approval" and "yolo" modes) every command asks
// "Run command?". With one ("auto" mode) a read-only command whose paths
// stay in the workspace (readsInsideWorkspace, with the run's data folder)
// needs no approval; an escalated one asks "Run outside the sandbox?" with its
// justification, and fails instead when the justification is blank or the
// project launcher is in use.
core::Result<ShellApproval> shellApproval(const core::Context& ctx, std::string_view workspace,
                                          std::string_view command, bool escalate, std::string_view justification);

}  // namespace corvel::agent
