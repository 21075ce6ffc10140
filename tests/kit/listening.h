// The TCP sockets that processes listen on, read from /proc: what a test
// checks to see that nothing of a program can be reached over the network
// beyond what it means to serve.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace corvel::testkit {

// Every listening TCP socket of the system (IPv4 and IPv6) by inode, as
// "address:port" in /proc's hexadecimal notation turned into a port number.
inline std::map<std::string, std::string> ListeningTcpInodes() {
  std::map<std::string, std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A") continue;  // TCP_LISTEN
      const auto colon = local.rfind(':');
      const std::string port = std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16));
      out[inode] = local.substr(0, colon) + ":" + port;
    }
  }
  return out;
}

// The listening TCP sockets that any of `pids` holds open, each as
// "pid <pid>: <hex address>:<port>".
inline std::vector<std::string> ListeningSocketsOf(std::span<const pid_t> pids) {
  const auto listening = ListeningTcpInodes();
  std::vector<std::string> found;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[")) continue;
      const std::string inode = link.substr(8, link.size() - 9);
      if (auto it = listening.find(inode); it != listening.end()) {
        found.push_back("pid " + std::to_string(pid) + ": " + it->second);
      }
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace corvel::testkit
