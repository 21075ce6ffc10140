// The programs a benchmark runs from the build folder: those built beside
// the running benchmark.
#pragma once

#include <filesystem>
#include <string>

namespace corvel::bench {

inline std::string Beside(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace corvel::bench
