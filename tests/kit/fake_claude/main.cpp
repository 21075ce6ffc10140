// A stand-in for the `claude` program in tests: it speaks the stream-json
// protocol on its standard streams by replaying a scenario.
//
// FAKE_CLAUDE_SCENARIO names a JSON file holding a list of steps, run in
// order:
//   {"out": <object>}          writes the object as one line to stdout
//   {"raw": "text"}            writes the text and a line feed to stdout
//   {"err": "text"}            writes the text to stderr
//   {"read": "type"}           reads input lines until one of that "type"
//                              ("" takes any line); input ending first exits 3
//   {"read_eof": true}         reads input until it ends
//   {"mcp": {"method": …, "params": …}, "tool_use_id": "id"}
//                              posts one JSON-RPC request to the server named
//                              by --mcp-config and reports the answer as a
//                              "user" record holding a tool_result for the id
//   {"mcp_http": {"method": …, "params": …}} posts without reporting
//   {"sleep_ms": n}
//   {"ignore_sigint": true}    from here on SIGINT does nothing
//   {"spam": true}             writes a line every 5 ms until killed
//   {"cmdlines": true}         records the command line of every process it
//                              can see in /proc, as a second local reader would
//   {"exit": n}
// The scenario's end exits 0.
//
// FAKE_CLAUDE_RECORD names a file that gets one JSON line for the start
// (arguments, environment, process id, working folder, the MCP
// configuration's text, the text of the file that --append-system-prompt-file
// names with its and its folder's permission bits, and the text of the file
// that --settings names), one per input line read ({"stdin": …}), {"eof": true} when input
// ended, {"mcp_reply": …} per JSON-RPC answer and {"interrupted": true} on
// SIGINT.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"

extern char** environ;

namespace {

using corvel::core::Json;

int recordFd = -1;

void record(const Json& line) {
  if (recordFd < 0) return;
  std::string text = line.dump() + "\n";
  (void)!::write(recordFd, text.data(), text.size());
}

void onInterrupt(int) {
  static const char line[] = "{\"interrupted\":true}\n";
  if (recordFd >= 0) (void)!::write(recordFd, line, sizeof line - 1);
  ::_exit(130);
}

void out(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads one input line; false at the end of the input. Input is read in
// blocks (this program is its only reader): prompts can be megabytes.
bool readLine(std::string& line) {
  static std::string pending;
  static bool ended = false;
  line.clear();
  while (true) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      line.assign(pending, 0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    if (ended) {
      line.swap(pending);
      pending.clear();
      return !line.empty();
    }
    char block[64 * 1024];
    const ssize_t n = ::read(0, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    pending.append(block, static_cast<std::size_t>(n));
  }
}

struct mcpServer {
  std::string url;
  std::string authorization;
};

mcpServer mcpFrom(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mcp-config") continue;
    Json doc = Json::parse(readFile(args[i + 1]), nullptr, false);
    if (!doc.is_object()) break;
    const Json& s = doc["mcpServers"]["corvel_todo"];
    return {s.value("url", ""), s["headers"].value("Authorization", "")};
  }
  return {};
}

Json post(const mcpServer& server, const Json& request) {
  corvel::net::ClientRequest req;
  req.method = "POST";
  req.url = server.url;
  req.headers.Set("Authorization", server.authorization);
  req.headers.Set("Content-Type", "application/json");
  req.body = request.dump();
  req.timeout = std::chrono::seconds(30);
  auto resp = corvel::net::Do(req);
  if (!resp) return Json{{"transport_error", corvel::net::ClientErrorText(resp.error())}};
  Json answer = Json::parse(resp->body, nullptr, false);
  if (answer.is_discarded()) answer = Json{{"status", resp->status}, {"body", resp->body}};
  record(Json{{"mcp_reply", answer}});
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* r = std::getenv("FAKE_CLAUDE_RECORD")) {
    recordFd = ::open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ::signal(SIGINT, onInterrupt);
  ::signal(SIGPIPE, SIG_IGN);

  Json start = {{"args", args}, {"env", Json::array()}, {"pid", ::getpid()}};
  for (char** e = environ; *e != nullptr; ++e) start["env"].push_back(*e);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) start["cwd"] = cwd;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--mcp-config") start["mcp_config"] = readFile(args[i + 1]);
    if (args[i] == "--settings") start["settings"] = readFile(args[i + 1]);
    if (args[i] == "--append-system-prompt-file") {
      const std::string& file = args[i + 1];
      start["append_system_prompt"] = readFile(file);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) start["append_system_prompt_mode"] = st.st_mode & 07777;
      const std::string folder = file.substr(0, file.rfind('/'));
      if (::stat(folder.c_str(), &st) == 0) start["append_system_prompt_folder_mode"] = st.st_mode & 07777;
    }
  }
  record(start);

  const char* scenarioPath = std::getenv("FAKE_CLAUDE_SCENARIO");
  Json steps = scenarioPath ? Json::parse(readFile(scenarioPath), nullptr, false) : Json::array();
  if (!steps.is_array()) {
    std::cerr << "fake claude: the scenario is not a JSON list\n";
    return 2;
  }
  mcpServer server = mcpFrom(args);

  for (const Json& step : steps) {
    if (step.contains("out")) {
      out(step["out"].dump());
    } else if (step.contains("raw")) {
      out(step["raw"].get<std::string>());
    } else if (step.contains("err")) {
      std::string text = step["err"].get<std::string>();
      (void)!::write(2, text.data(), text.size());
    } else if (step.contains("read")) {
      std::string want = step["read"].get<std::string>();
      std::string line;
      while (true) {
        if (!readLine(line)) {
          record(Json{{"eof", true}});
          std::cerr << "fake claude: input ended while waiting for " << want << "\n";
          return 3;
        }
        record(Json{{"stdin", line}});
        Json j = Json::parse(line, nullptr, false);
        if (want.empty() || (j.is_object() && j.value("type", "") == want)) break;
      }
    } else if (step.contains("read_eof")) {
      std::string line;
      while (readLine(line)) record(Json{{"stdin", line}});
      record(Json{{"eof", true}});
    } else if (step.contains("mcp")) {
      Json req = step["mcp"];
      req["jsonrpc"] = "2.0";
      if (!req.contains("id")) req["id"] = 1;
      Json answer = post(server, req);
      Json block = {{"type", "tool_result"}, {"tool_use_id", step.value("tool_use_id", "")}};
      if (answer.contains("result")) {
        block["content"] = answer["result"].value("content", Json::array());
        block["is_error"] = answer["result"].value("isError", false);
      } else {
        block["content"] = answer.dump();
        block["is_error"] = true;
      }
      out(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}}}.dump());
    } else if (step.contains("mcp_http")) {
      Json req = step["mcp_http"];
      req["jsonrpc"] = "2.0";
      if (!req.contains("id")) req["id"] = 1;
      (void)post(server, req);
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("ignore_sigint")) {
      ::signal(SIGINT, SIG_IGN);
    } else if (step.contains("spam")) {
      for (int i = 0;; ++i) {
        out(Json{{"type", "stream_event"},
                 {"event", {{"type", "content_block_delta"}, {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", "."}}}}}}
                .dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step.contains("cmdlines")) {
      Json lines = Json::array();
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text = readFile(entry.path().string() + "/cmdline");
        for (char& c : text) {
          if (c == '\0') c = ' ';
        }
        lines.push_back(text);
      }
      record(Json{{"cmdlines", lines}});
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}
