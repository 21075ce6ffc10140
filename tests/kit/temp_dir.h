// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace corvel::testkit {

// A file's contents, or "" when it cannot be read (also when a read fails
// midway, as one of /proc/<pid>/ does once its process has ended).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// A file's permission bits, or 0 when it cannot be read.
inline unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Removes a folder with its content. A program a test ended may leave
// processes (a browser, terminal jobs) that its guardian ends a moment
// later and that still write into the folder meanwhile: removal is tried
// again until it succeeds, for at most ten seconds.
inline void RemoveTree(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (std::filesystem::remove_all(path, ec), ec && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // Resolved, the way a workspace reaches the engine.
    path_ = made ? std::filesystem::canonical(made).string() : std::string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }

  const std::string& path() const { return path_; }
  // The absolute path of a name inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file (its folders created), returns its absolute path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

  // The file's contents, or "" when it cannot be read.
  std::string Read(std::string_view name) const { return ReadFile(*this / name); }

 private:
  std::string path_;
};

}  // namespace corvel::testkit
