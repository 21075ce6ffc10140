// nginx, when installed (scripts/install-deps --bench), serving one body at
// every path over keep-alive on 127.0.0.1, on the machine's cores: over TLS
// with the given certificate, or plain HTTP when none is given. Started for
// one measurement and stopped after it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvel::bench {

// How nginx serves: `workers` worker processes (0: one per core), and the
// body's file opened anew for each request or kept open.
struct NginxSettings {
  std::size_t workers = 0;
  bool keep_file_open = false;
  // When not empty, served at /small instead of the body.
  std::string small{};
};

class Nginx {
 public:
  static const char* Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
  }

  Nginx(const std::string& certPem, const std::string& keyPem, const std::string& body, const std::string& type,
        NginxSettings settings = {}) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    const char* bin = Binary();
    if (bin == nullptr) return;
    char tmpl[] = "/tmp/corvel-bench-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const bool tls = !certPem.empty();
    if (tls) {
      std::ofstream(dir_ + "/cert.pem") << certPem;
      std::ofstream(dir_ + "/key.pem") << keyPem;
    }
    std::ofstream(dir_ + "/body", std::ios::binary) << body;
    if (!settings.small.empty()) std::ofstream(dir_ + "/small", std::ios::binary) << settings.small;
    port_ = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes "
         << (settings.workers > 0 ? std::to_string(settings.workers) : std::string("auto")) << ";\npid " << dir_
         << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n"
         << "  access_log off;\n"
         << (settings.keep_file_open ? "  open_file_cache max=16 inactive=1h;\n  open_file_cache_valid 1h;\n" : "")
         << "  keepalive_requests 10000000;\n  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_ << "/tmp;\n"
         << "  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_ << "/tmp;\n"
         << "  scgi_temp_path " << dir_ << "/tmp;\n  types { }\n  default_type \"" << type << "\";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << ";\n";
    if (tls) {
      conf << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " << dir_
           << "/cert.pem;\n    ssl_certificate_key " << dir_ << "/key.pem;\n";
    }
    conf << "    root " << dir_ << ";\n    location / { try_files /body =404; }\n";
    if (!settings.small.empty()) conf << "    location = /small { try_files /small =404; }\n";
    conf << "  }\n}\n";
    conf.close();
    std::string confPath = dir_ + "/nginx.conf";
    std::vector<char*> argv{const_cast<char*>(bin), const_cast<char*>("-c"), confPath.data(),
                            const_cast<char*>("-p"), dir_.data(), nullptr};
    if (::posix_spawn(&pid_, bin, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The CPU seconds nginx's master and its workers have used so far.
  double CpuSeconds() const {
    if (pid_ <= 0) return 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream in(e.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      // Past "pid (comm)": state, ppid, then utime and stime as the 12th
      // and 13th fields after the state.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      long ppid = 0;
      fields >> state >> ppid;
      const long pid = std::strtol(e.path().filename().c_str(), nullptr, 10);
      if (pid != pid_ && ppid != pid_) continue;
      std::string skip;
      for (int i = 0; i < 9; ++i) fields >> skip;
      unsigned long long utime = 0, stime = 0;
      fields >> utime >> stime;
      total += static_cast<double>(utime + stime) / tick;
    }
    return total;
  }

 private:
  static int FreePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvel::bench
