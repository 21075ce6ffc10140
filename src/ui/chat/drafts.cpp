#include "ui/chat/drafts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/files.h"

namespace corvel::ui {
namespace {

// The member of the file, and of a journal's marker line, that names a
// journal generation; no draft has this key.
const std::string kGeneration("\0g", 2);

// Collects the string members of the top-level object until the first
// error; other members are skipped.
class DraftReader : public nlohmann::json_sax<core::Json> {
 public:
  explicit DraftReader(std::map<std::string, std::string>& out) : out_(out) {}
  // The journal generation the file holds (kGeneration), 0 when it says none.
  unsigned long long generation = 0;
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t val) override {
    if (depth_ == 1 && haveKey_ && key_ == kGeneration) generation = val;
    return scalar();
  }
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

// Applies an edit line's change ({"at":N,"cut":M,"put":"..."}, in UTF-16
// units) to the text; false when it does not fit the text.
bool ApplyEdit(const core::Json& edit, QString& text) {
  const auto at = edit.find("at"), cut = edit.find("cut"), put = edit.find("put");
  if (at == edit.end() || cut == edit.end() || put == edit.end() || !at->is_number_unsigned() ||
      !cut->is_number_unsigned() || !put->is_string()) {
    return false;
  }
  const auto from = at->get<unsigned long long>(), n = cut->get<unsigned long long>();
  if (from > static_cast<unsigned long long>(text.size()) || n > static_cast<unsigned long long>(text.size()) - from) {
    return false;
  }
  text.replace(qsizetype(from), qsizetype(n), QString::fromStdString(put->get_ref<const std::string&>()));
  return true;
}

// Applies a journal's lines in order. A line that does not decode (the
// last one, cut by a crash) is passed over; a null text keeps what the
// table holds. A marker line names the generation of the lines after it:
// those of a generation the file holds (up to `held`) are passed over. An
// edit that does not fit its draft leaves that draft's later edits of the
// journal unapplied, as they change a text the table does not hold.
void Replay(const std::string& journal, unsigned long long held, std::map<std::string, QString>& texts,
            unsigned long long& newest) {
  std::string_view rest(journal);
  bool skip = false;
  std::set<std::string> lost;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // not ended: cut while written
    const core::Json line = core::Json::parse(rest.substr(0, end), nullptr, false);
    rest.remove_prefix(end + 1);
    if (!line.is_object()) continue;
    if (auto g = line.find(kGeneration); g != line.end() && g->is_number_unsigned()) {
      const auto generation = g->get<unsigned long long>();
      newest = std::max(newest, generation);
      skip = generation <= held;
      continue;
    }
    if (skip) continue;
    for (const auto& [key, text] : line.items()) {
      if (text.is_object()) {
        auto it = texts.find(key);
        if (lost.contains(key) || it == texts.end() || !ApplyEdit(text, it->second)) {
          lost.insert(key);
        } else if (it->second.isEmpty()) {
          texts.erase(it);
        }
        continue;
      }
      if (!text.is_string()) continue;
      lost.erase(key);
      if (text.get_ref<const std::string&>().empty()) {
        texts.erase(key);
      } else {
        texts[key] = QString::fromStdString(text.get_ref<const std::string&>());
      }
    }
  }
}

// The change from `was` to `now` as one replaced span, its ends kept off
// the middle of a surrogate pair: where it starts, how much of `was` it
// cuts, and what it puts there.
struct Edit {
  qsizetype at = 0, cut = 0;
  QStringView put;
};
Edit Diff(const QString& was, const QString& now) {
  const qsizetype most = std::min(was.size(), now.size());
  qsizetype head = std::mismatch(was.cbegin(), was.cbegin() + most, now.cbegin()).first - was.cbegin();
  if (head > 0 && QChar::isHighSurrogate(was[head - 1].unicode())) --head;
  qsizetype tail = 0;
  while (tail < most - head && was[was.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
  if (tail > 0 && QChar::isLowSurrogate(was[was.size() - tail].unicode())) --tail;
  return Edit{head, was.size() - head - tail, QStringView(now).mid(head, now.size() - head - tail)};
}

// Appends the bytes to the file; the error, or "" when all were written.
std::string Append(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("Unable to write {}: {}", path, std::strerror(errno));
  std::string error;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("Unable to write {}: {}", path, n < 0 ? std::strerror(errno) : "nothing written");
      break;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  if (::close(fd) != 0 && error.empty()) error = fmt::format("Unable to write {}: {}", path, std::strerror(errno));
  return error;
}

}  // namespace

std::shared_ptr<PromptDrafts> PromptDrafts::Load(std::string path) {
  std::shared_ptr<PromptDrafts> store(new PromptDrafts(std::move(path)));
  if (store->path_.empty()) return store;
  store->journal_ = store->path_ + ".journal";
  store->oldJournal_ = store->journal_ + ".old";
  // The file and its journals as one state: read again while a writer
  // (another store of the same file) replaced or set aside one of them meanwhile.
  auto identity = [&] {
    std::vector<std::tuple<ino_t, off_t, long long>> ids;
    for (const std::string* p : {&store->path_, &store->oldJournal_, &store->journal_}) {
      struct stat st {};
      if (::stat(p->c_str(), &st) == 0) {
        ids.emplace_back(st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_nsec) + st.st_mtim.tv_sec * 1000000000LL);
      } else {
        ids.emplace_back(0, -1, 0);
      }
    }
    return ids;
  };
  std::string bytes, old, journal;
  for (int tries = 0; tries < 50; ++tries) {
    const auto before = identity();
    bytes = ReadAll(store->path_);
    old = ReadAll(store->oldJournal_);
    journal = ReadAll(store->journal_);
    if (identity() == before) break;
  }
  std::map<std::string, std::string> texts;
  DraftReader reader(texts);
  (void)core::Json::sax_parse(bytes, &reader, nlohmann::detail::input_format_t::json, false);
  texts.erase(kGeneration);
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
  for (auto& [key, text] : texts) store->texts_.emplace(key, QString::fromStdString(text));
  unsigned long long newest = reader.generation;
  Replay(old, reader.generation, store->texts_, newest);
  Replay(journal, reader.generation, store->texts_, newest);
  // The lines this store adds are of a generation no file holds yet.
  store->generation_ = newest + 1;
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
  std::string failed;
  {
    std::lock_guard lock(mu_);
    auto it = texts_.find(key);
    // The editor's own string again is no change, and costs no comparison.
    if (it == texts_.end() ? text.isEmpty()
                           : (it->second.constData() == text.constData() && it->second.size() == text.size()) ||
                                 it->second == text) {
      return;
    }
    const QString was = it == texts_.end() ? QString() : it->second;
    if (text.isEmpty()) {
      texts_.erase(key);
    } else {
      texts_[key] = text;
    }
    encoded_.erase(key);
    ++version_;
    failed = journal(key, was, text);
    if (!path_.empty() && !thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { writer(stop); });
    }
  }
  changed_.notify_one();
  if (!failed.empty()) fail(failed);
}

void PromptDrafts::setReport(std::function<void(const std::string&)> report) {
  std::lock_guard lock(reportMu_);
  report_ = std::move(report);
}

void PromptDrafts::fail(const std::string& error) {
  std::lock_guard lock(reportMu_);
  if (failing_) return;
  failing_ = true;
  if (report_) report_(error);
}

void PromptDrafts::succeed() {
  std::lock_guard lock(reportMu_);
  failing_ = false;
}

std::string PromptDrafts::journal(const std::string& key, const QString& was, const QString& text) {
  if (path_.empty()) return std::string();
  // A failed line leaves the change in memory, to reach the file with the
  // writer's next write; until a line of the whole text is journaled, the
  // draft's edits are not (they would change a text the journal lacks).
  if (!folder_) {
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!folder.empty()) {
      if (auto made = platform::MakeFolders(folder, 0700); !made) {
        unjournaled_.insert(key);
        return made.error().Message();
      }
    }
    folder_ = true;
  }
  std::string line;
  if (!marked_) line = "{" + core::Marshal(core::Json(kGeneration)) + ":" + std::to_string(generation_) + "}\n";
  line += "{" + core::Marshal(core::Json(key)) + ":";
  if (text.size() > kJournalChars && !was.isEmpty() && !unjournaled_.contains(key)) {
    const Edit edit = Diff(was, text);
    line += fmt::format(R"({{"at":{},"cut":{},"put":{}}})", edit.at, edit.cut,
                        core::Marshal(core::Json(edit.put.toString().toStdString())));
  } else {
    line += core::Marshal(core::Json(text.toStdString()));
  }
  line += "}\n";
  std::string error = Append(journal_, line);
  if (error.empty()) {
    marked_ = true;
    unjournaled_.erase(key);
  } else {
    // A marker cut with its line is written again before the next one.
    marked_ = false;
    unjournaled_.insert(key);
  }
  return error;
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
  unsigned long long version = 0, held = 0;
  {
    std::lock_guard lock(mu_);
    version = taken_ = version_;
    if (version <= written_ && written_ > 0) return;
    texts = texts_;  // shares the strings
    encoded = encoded_;
    held = generation_++;
    marked_ = false;
    // The journal's lines so far are in the file once it is written: they
    // are set aside, to be removed then. A journal set aside before and
    // not removed (its file failed) stays, and this one goes on: every
    // line of either is older than the file, and the file holds what they
    // say, so reading them again over it changes nothing.
    // A journal set aside before and not removed (its file failed) takes
    // this one's lines after its own, so that once the file is written no
    // line it holds is left to be read over it.
    if (::access(oldJournal_.c_str(), F_OK) != 0) {
      (void)::rename(journal_.c_str(), oldJournal_.c_str());
    } else if (const std::string lines = ReadAll(journal_); lines.empty() || Append(oldJournal_, lines).empty()) {
      ::unlink(journal_.c_str());
    }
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
  pieces.reserve(2 * members.size() + 3);
  pieces.push_back("{");
  // The generation of the journal lines the file holds, which a load then
  // passes over: named where a draft is long enough for its edits to be
  // journaled, as an edit read again over its own result would change it.
  std::string generation;
  for (const auto& [key, text] : texts) {
    if (text.size() > kJournalChars) {
      generation = core::Marshal(core::Json(kGeneration)) + ":" + std::to_string(held);
      pieces.push_back(generation);
      if (!members.empty()) pieces.push_back(",");
      break;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) pieces.push_back(",");
    pieces.push_back(*members[i]);
  }
  pieces.push_back("}");
  // On a failure the table stays in memory and the next write tries again.
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  core::Status wrote = folder.empty() ? core::Status() : platform::MakeFolders(folder, 0700);
  if (wrote) wrote = platform::WriteFileAtomic(path_, std::span<const std::string_view>(pieces), 0600);
  if (!wrote) {
    fail(wrote.error().Message());
    return;
  }
  succeed();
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


void PromptDrafts::RemoveLeftovers(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  platform::RemoveLeftoverTemps(file.parent_path().string(), std::span<const std::string>(&name, 1));
}

std::string PromptDrafts::PathBeside(const std::string& statePath) {
  return (std::filesystem::path(statePath).parent_path() / "drafts.json").string();
}


}  // namespace corvel::ui
