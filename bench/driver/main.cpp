// A command-line front to the hot paths that benchmarks time beside other
// programs, so that both sides are whole processes (start, read, work,
// write, exit):
//
//   corvel-bench-driver diff OLD NEW          the unified diff, on stdout
//   corvel-bench-driver apply_patch DIR FILE  applies the patch in FILE to
//                                             the workspace DIR, approved
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/patch.h"
#include "core/context.h"
#include "platform/diff.h"

namespace {

bool readFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  // One allocation of the file's size, then reads straight into it.
  struct stat st {};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return true;
}

int fail(std::string_view message) {
  std::fprintf(stderr, "corvel-bench-driver: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  const std::string_view mode = argc == 4 ? argv[1] : "";
  const core::Context ctx;
  if (mode == "diff") {
    std::string oldText, newText;
    if (!readFile(argv[2], oldText) || !readFile(argv[3], newText)) return fail("cannot read the files");
    auto diff = platform::UnifiedDiff(ctx, argv[3], oldText, newText);
    if (!diff) return fail(diff.error().Message());
    std::fwrite(diff->data(), 1, diff->size(), stdout);
    return diff->empty() ? 0 : 1;
  }
  if (mode == "apply_patch") {
    std::string patch;
    if (!readFile(argv[3], patch)) return fail("cannot read the patch");
    const agent::ConfirmFunction allow = [](const auto&, const auto&, auto, auto) { return true; };
    auto r = agent::applyPatch(ctx, argv[2], patch, {}, {}, allow);
    if (r.err) return fail(r.err->Message());
    return 0;
  }
  return fail("usage: corvel-bench-driver diff OLD NEW | apply_patch DIR PATCH");
}
