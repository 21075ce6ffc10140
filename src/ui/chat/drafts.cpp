#include "ui/chat/drafts.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/files.h"

namespace corvel::ui {
namespace {

// Collects the string members of the top-level object until the first
// error; other members are skipped.
class DraftReader : public nlohmann::json_sax<core::Json> {
 public:
  explicit DraftReader(std::map<std::string, std::string>& out) : out_(out) {}
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (depth_ == 1 && haveKey_) out_[key_] = val;
    haveKey_ = false;
    return depth_ >= 1;
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& val) override {
    if (depth_ == 1) {
      key_ = val;
      haveKey_ = true;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object of texts
    return open();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    haveKey_ = false;
    return depth_ >= 1;
  }
  bool open() {
    haveKey_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::map<std::string, std::string>& out_;
  int depth_ = 0;
  std::string key_;
  bool haveKey_ = false;
};

std::map<std::string, std::string> Utf8(const std::map<std::string, QString>& texts) {
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : texts) out.emplace(key, text.toStdString());
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A draft's member of the file: "key":"text", escaped as the file is.
std::string Member(const std::string& key, const std::string& text) {
  return core::Marshal(core::Json(key)) + ":" + core::Marshal(core::Json(text));
}

// Applies a journal's lines in order. A line that does not decode (the
// last one, cut by a crash) is passed over; a null text keeps what the
// table holds.
void Replay(const std::string& journal, std::map<std::string, std::string>& texts) {
  std::string_view rest(journal);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // not ended: cut while written
    const core::Json line = core::Json::parse(rest.substr(0, end), nullptr, false);
    rest.remove_prefix(end + 1);
    if (!line.is_object()) continue;
    for (const auto& [key, text] : line.items()) {
      if (!text.is_string()) continue;
      if (text.get_ref<const std::string&>().empty()) {
        texts.erase(key);
      } else {
        texts[key] = text.get<std::string>();
      }
    }
  }
}

}  // namespace

std::shared_ptr<PromptDrafts> PromptDrafts::Load(std::string path) {
  std::shared_ptr<PromptDrafts> store(new PromptDrafts(std::move(path)));
  if (store->path_.empty()) return store;
  store->journal_ = store->path_ + ".journal";
  store->oldJournal_ = store->journal_ + ".old";
  const std::string bytes = ReadAll(store->path_);
  std::map<std::string, std::string> texts;
  DraftReader reader(texts);
  (void)core::Json::sax_parse(bytes, &reader, nlohmann::detail::input_format_t::json, false);
  // Fold the keys of interrupted posts into the keys they belong to.
  std::vector<std::string> legacy;
  for (const auto& [key, text] : texts) {
    if (key.starts_with("pending:") || key.starts_with("sending:")) legacy.push_back(key);
  }
  for (const std::string& key : legacy) {
    std::string target;
    if (key.starts_with("pending:")) {
      target = key.substr(8);
    } else if (auto bar = key.find('|'); bar != std::string::npos) {
      target = key.substr(bar + 1);
    }
    const std::string value = texts[key];
    texts.erase(key);
    auto it = texts.find(target);
    const std::string existing = it == texts.end() ? std::string() : it->second;
    if (value != existing) {
      std::string joined = existing.empty() ? value : existing + "\n\n" + value;
      if (joined.empty()) {
        texts.erase(target);
      } else {
        texts[target] = joined;
      }
    }
  }
  // The changes made since the file was written, in order: the journal
  // set aside for a file that may not have been written, then the current
  // one. The program that wrote them had folded the file's keys already.
  Replay(ReadAll(store->oldJournal_), texts);
  Replay(ReadAll(store->journal_), texts);
  for (auto& [key, text] : texts) store->texts_.emplace(key, QString::fromStdString(text));
  return store;
}

std::string PromptDrafts::get(const std::string& key) const { return draft(key).toStdString(); }

QString PromptDrafts::draft(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(key);
  return it == texts_.end() ? QString() : it->second;
}

void PromptDrafts::set(const std::string& key, const std::string& text) { setDraft(key, QString::fromStdString(text)); }

void PromptDrafts::setDraft(const std::string& key, const QString& text) {
  {
    std::lock_guard lock(mu_);
    auto it = texts_.find(key);
    // The editor's own string again is no change, and costs no comparison.
    if (it == texts_.end() ? text.isEmpty()
                           : (it->second.constData() == text.constData() && it->second.size() == text.size()) ||
                                 it->second == text) {
      return;
    }
    if (text.isEmpty()) {
      texts_.erase(key);
    } else {
      texts_[key] = text;
    }
    encoded_.erase(key);
    ++version_;
    journal(key, text);
    if (!path_.empty() && !thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { writer(stop); });
    }
  }
  changed_.notify_one();
}

void PromptDrafts::journal(const std::string& key, const QString& text) {
  if (path_.empty()) return;
  // Failures are silent: the change stays in memory and reaches the file
  // with the writer's next write.
  if (!folder_) {
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!folder.empty() && !platform::MakeFolders(folder, 0700)) return;
    folder_ = true;
  }
  std::string line = "{" + core::Marshal(core::Json(key)) + ":" +
                     (text.size() > kJournalChars ? std::string("null") : core::Marshal(core::Json(text.toStdString()))) +
                     "}\n";
  const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(std::size_t(n));
  }
  ::close(fd);
}

void PromptDrafts::writer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [this] { return version_ > taken_; })) {
    writing_ = true;
    lock.unlock();
    write();
    lock.lock();
    writing_ = false;
    done_.notify_all();
  }
}

void PromptDrafts::write() {
  if (path_.empty()) return;
  std::lock_guard writing(writeMu_);
  std::map<std::string, QString> texts;
  std::map<std::string, std::shared_ptr<const std::string>> encoded;
  unsigned long long version = 0;
  {
    std::lock_guard lock(mu_);
    version = taken_ = version_;
    if (version <= written_ && written_ > 0) return;
    texts = texts_;  // shares the strings
    encoded = encoded_;
    // The journal's lines so far are in the file once it is written: they
    // are set aside, to be removed then. A journal set aside before and
    // not removed (its file failed) stays, and this one goes on: every
    // line of either is older than the file, and the file holds what they
    // say, so reading them again over it changes nothing.
    if (::access(oldJournal_.c_str(), F_OK) != 0) (void)::rename(journal_.c_str(), oldJournal_.c_str());
  }
  // Only the drafts changed since the last write are encoded again.
  std::vector<std::shared_ptr<const std::string>> members;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> fresh;
  for (const auto& [key, text] : texts) {
    auto it = encoded.find(key);
    if (it == encoded.end() || !it->second) {
      auto member = std::make_shared<const std::string>(Member(key, text.toStdString()));
      fresh.emplace_back(key, member);
      members.push_back(std::move(member));
    } else {
      members.push_back(it->second);
    }
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * members.size() + 2);
  pieces.push_back("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) pieces.push_back(",");
    pieces.push_back(*members[i]);
  }
  pieces.push_back("}");
  // Failures are silent: the table stays in memory and the next write tries again.
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty() && !platform::MakeFolders(folder, 0700)) return;
  if (!platform::WriteFileAtomic(path_, std::span<const std::string_view>(pieces), 0600)) return;
  written_ = version;
  ::unlink(oldJournal_.c_str());
  std::lock_guard lock(mu_);
  for (auto& [key, member] : fresh) {
    // Kept only while the draft is the text it was encoded from.
    auto now = texts_.find(key);
    auto then = texts.find(key);
    if (now != texts_.end() && now->second.constData() == then->second.constData() &&
        now->second.size() == then->second.size()) {
      encoded_[key] = std::move(member);
    }
  }
}

void PromptDrafts::settle() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) return;
  const unsigned long long want = version_;
  done_.wait(lock, [&] { return taken_ >= want && !writing_; });
}

void PromptDrafts::move(const std::string& from, const std::string& to) {
  const QString value = draft(from);
  if (value.isEmpty()) return;
  setDraft(from, QString());
  setDraft(to, value);
}

void PromptDrafts::flush() {
  {
    // Written even when nothing changed since the last write.
    std::lock_guard writing(writeMu_);
    written_ = 0;
  }
  write();
}

std::map<std::string, std::string> PromptDrafts::texts() const {
  std::lock_guard lock(mu_);
  return Utf8(texts_);
}


std::string PromptDrafts::PathBeside(const std::string& statePath) {
  return (std::filesystem::path(statePath).parent_path() / "drafts.json").string();
}


}  // namespace corvel::ui
