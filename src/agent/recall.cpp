/*
 * Answers requests to search or read saved chat items, one JSON page at a time. recallConversation
 * decodes and checks the arguments, fetches the items through a function held in the context, and
 * hands them to search or read. Both measure the encoded page against kRecallPageBytes, since
 * escapes make text grow, and both return a next_offset to continue from, or -1 at the end. That
 * offset counts items in a search and bytes of recallText in a read.
 */
#include "agent/recall.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agent/tool_context.h"
#include "agent/tool_host.h"
#include "core/json.h"
#include "core/text.h"

namespace corvel::agent {
namespace {

constexpr std::size_t kExcerptBefore = 80;
constexpr std::size_t kExcerptBytes = 240;
constexpr long long kDefaultPage = 10;
constexpr long long kMaxPage = 20;

struct RecallArgs {
  std::string action;
  std::string query;
  std::string id;
  long long offset = 0;
  long long limit = 0;
};

core::Result<RecallArgs> decodeArgs(std::string_view raw) {
  auto parsed = decodeObject(raw);
  if (!parsed) return core::Unexpected(parsed.error());
  RecallArgs a;
  const core::Json& j = *parsed;
  if (auto st = core::CheckKnownKeys(j, {"action", "query", "id", "offset", "limit"}); !st) {
    return core::Unexpected(st.error());
  }
  // The list reads all five fields before the loop starts, and the first failure in this order is
  // the one reported.
  for (auto st : {core::ReadField(j, "action", a.action), core::ReadField(j, "query", a.query),
                  core::ReadField(j, "id", a.id), core::ReadField(j, "offset", a.offset),
                  core::ReadField(j, "limit", a.limit)}) {
    if (!st) return core::Unexpected(st.error());
  }
  return a;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `at` clamped to the text and moved back to the start of its character.
std::size_t charStart(std::string_view text, std::size_t at) {
  // The end of the text counts as a character start, so an `at` beyond it comes back as
  // text.size().
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && continuation(text[at])) --at;
  return at;
}

locale_t utf8Locale() {
  // Made once and kept for the life of the process. It is null when the system cannot provide this
  // locale; lowerInto then changes only ASCII letters.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

std::string searchPage(const core::Json& matches, long long next, std::size_t total) {
  return core::Marshal(core::Json{{"matches", matches}, {"next_offset", next}, {"total_entries", total}});
}

core::Result<std::string> search(const core::Context& ctx, const std::vector<ChatItem>& items, const RecallArgs& a) {
  const long long page = a.limit == 0 ? kDefaultPage : a.limit;
  const std::string query = lowerText(a.query);
  const std::size_t total = items.size();
  // An offset past the end is clamped, giving an empty page with next_offset -1 rather than an
  // error.
  std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(a.offset), total);
  core::Json matches = core::Json::array();
  std::string composed, lowered;
  for (; at < total && static_cast<long long>(matches.size()) < page; ++at) {
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    const ChatItem& item = items[at];
    // An item without an ID could not be read afterwards, so it is passed over but still takes up
    // an index.
    if (item.ID.empty()) continue;
    // Most items are their bare text: searched in place, without a copy.
    std::string_view text = item.Text;
    // These fields are what makes recallText add to the bare text, so a new part there needs a
    // condition here, or searches would miss it.
    if (!item.Tool.empty() || !item.Failed.empty() || !item.Diff.empty() || !item.Images.empty()) {
      composed = recallText(item);
      text = composed;
    }
    lowerInto(lowered, text);
    // An empty query is found at 0 in any text, so it lists the items.
    const std::size_t pos = lowered.find(query);
    if (pos == std::string::npos) continue;
    // With a match at byte 100 the excerpt runs from byte 20 up to byte 260, each end moved back
    // if it would split a character.
    const std::size_t from = charStart(text, pos > kExcerptBefore ? pos - kExcerptBefore : 0);
    const std::size_t to = charStart(text, from + kExcerptBytes);
    matches.push_back(core::Json{{"excerpt", std::string(text.substr(from, to - from))},
                                 {"id", item.ID},
                                 {"index", at},
                                 {"kind", item.Kind},
                                 {"tool", item.Tool}});
    // Tries the page as if it ended here, because its size depends on the escapes. If it is too
    // big, the match is taken out and the break leaves `at` on it, so the next page starts with
    // it.
    const long long next = at + 1 == total ? -1 : static_cast<long long>(at + 1);
    if (searchPage(matches, next, total).size() > kRecallPageBytes) {
      matches.erase(matches.size() - 1);
      break;
    }
  }
  return searchPage(matches, at == total ? -1 : static_cast<long long>(at), total);
}

core::Result<std::string> read(const std::vector<ChatItem>& items, const RecallArgs& a) {
  auto found = std::find_if(items.begin(), items.end(),
                            [&](const ChatItem& item) { return !item.ID.empty() && item.ID == a.id; });
  if (found == items.end()) {
    return core::Failure(fmt::format("No message with ID {} in this chat's active version", core::Quote(a.id)));
  }
  const std::string text = recallText(*found);
  const std::size_t n = text.size();
  const auto offset = static_cast<std::size_t>(a.offset);
  // Offset n is allowed and gives an empty last page; an offset inside a character is refused, not
  // rounded.
  if (offset > n || (offset > 0 && offset < n && continuation(text[offset]))) {
    return core::Failure(fmt::format("Use a valid UTF-8 byte offset between 0 and {}", n));
  }
  std::size_t end = charStart(text, std::min(offset + kRecallReadBytes, n));
  auto write = [&] {
    return core::Marshal(core::Json{{"id", found->ID},
                                    {"kind", found->Kind},
                                    {"next_offset", end == n ? -1LL : static_cast<long long>(end)},
                                    {"text", std::string_view(text).substr(offset, end - offset)},
                                    {"total_bytes", n}});
  };
  std::string page = write();
  // Cuts the text to three quarters until the page fits: 7680, 5760, 4320 bytes and so on, each
  // end moved back to a character start. The division rounds down, so the length shrinks every
  // time and the loop ends.
  while (page.size() > kRecallPageBytes && end > offset) {
    end = charStart(text, std::min(offset + (end - offset) * 3 / 4, n));
    page = write();
  }
  return page;
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  lowerInto(out, text);
  return out;
}

// `out` is overwritten while `text` is still being read, so the two must not share storage.
void lowerInto(std::string& out, std::string_view text) {
  out.resize(text.size());
  std::size_t o = 0;
  const locale_t locale = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const core::DecodedRune r = core::DecodeRune(text.substr(i));
    std::string piece;
    // Size 1 marks a byte that could not be decoded; a real U+FFFD takes three bytes in UTF-8 and
    // goes on to the branches below.
    if (r.rune == U'\uFFFD' && r.size == 1) {
      piece.push_back(text[i]);  // an invalid byte stays as it is
    } else if (locale != static_cast<locale_t>(nullptr)) {
      core::AppendRune(piece, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), locale)));
    } else {
      piece.assign(text.substr(i, r.size));
    }
    // A lower-case form may be longer than its capital.
    if (o + piece.size() > out.size()) out.resize(o + piece.size() + (text.size() - i));
    out.replace(o, piece.size(), piece);
    o += piece.size();
    i += r.size;
  }
  // A lower-case form can also be shorter than its capital, which leaves unused bytes at the end.
  out.resize(o);
}

// Read offsets count bytes of this text, so a change of its format moves the page boundaries.
std::string recallText(const ChatItem& item) {
  std::string out;
  if (!item.Tool.empty()) out = fmt::format("Tool: {}\nArguments: {}\nOutput:\n", item.Tool, item.Args);
  out += item.Text;
  if (!item.Failed.empty()) out.append("\nError: ").append(item.Failed);
  if (!item.Diff.empty()) out.append("\nDiff:\n").append(item.Diff);
  if (!item.Images.empty()) out += fmt::format("\n[{} image(s) attached]", item.Images.size());
  return out;
}

core::Result<std::string> recallConversation(const core::Context& ctx, std::string_view raw) {
  auto args = decodeArgs(raw);
  if (!args) return core::Unexpected(args.error());
  // Negative values have to be refused here, before search and read turn the offset into an
  // unsigned size.
  if (args->offset < 0 || args->limit < 0 || args->limit > kMaxPage) {
    return core::Failure("Invalid recall offset or limit");
  }
  const RecallFunction* recall = ctx.Value(recallContextKey);
  if (recall == nullptr || !*recall) return core::Failure("Recall is not attached to a conversation");
  auto items = (*recall)(ctx);
  if (!items) return core::Unexpected(items.error());
  // The items are fetched before the action is looked at, so an unknown action is reported only
  // after a successful fetch.
  if (args->action == "read") return read(*items, *args);
  if (args->action == "search") return search(ctx, *items, *args);
  return core::Failure("Recall action must be search or read");
}

}  // namespace corvel::agent
