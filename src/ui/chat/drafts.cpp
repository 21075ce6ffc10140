#include "ui/chat/drafts.h"

#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace

std::shared_ptr<PromptDrafts> PromptDrafts::Load(std::string path) {
  std::shared_ptr<PromptDrafts> store(new PromptDrafts(std::move(path)));
  if (store->path_.empty()) return store;
  std::ifstream in(store->path_, std::ios::binary);
  if (!in) return store;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    ++version_;
    if (!path_.empty() && !thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { writer(stop); });
    }
  }
  changed_.notify_one();
}

void PromptDrafts::writer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [this] { return version_ > taken_; })) {
    const std::map<std::string, QString> texts = texts_;  // shares the strings
    const unsigned long long version = taken_ = version_;
    writing_ = true;
    lock.unlock();
    write(Encode(Utf8(texts)), version);
    lock.lock();
    writing_ = false;
    done_.notify_all();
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
  std::map<std::string, QString> texts;
  unsigned long long version = 0;
  {
    std::lock_guard lock(mu_);
    texts = texts_;
    // The writer need not write this version again.
    version = taken_ = ++version_;
  }
  write(Encode(Utf8(texts)), version);
}

std::map<std::string, std::string> PromptDrafts::texts() const {
  std::lock_guard lock(mu_);
  return Utf8(texts_);
}


std::string PromptDrafts::PathBeside(const std::string& statePath) {
  return (std::filesystem::path(statePath).parent_path() / "drafts.json").string();
}

std::string PromptDrafts::Encode(const std::map<std::string, std::string>& texts) {
  core::Json j = core::Json::object();
  for (const auto& [key, text] : texts) j[key] = text;
  return core::Marshal(j);
}

void PromptDrafts::write(std::string bytes, unsigned long long version) {
  if (path_.empty()) return;
  std::lock_guard lock(writeMu_);
  if (version <= written_) return;
  // Failures are silent: the table stays in memory and the next write tries again.
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty() && !platform::MakeFolders(folder, 0700)) return;
  if (platform::WriteFileAtomic(path_, bytes, 0600)) written_ = version;
}

}  // namespace corvel::ui
