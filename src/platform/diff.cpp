#include "platform/diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

namespace corvel::platform {
namespace {

constexpr int kContext = 3;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    else ++end;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Myers' O(ND) difference algorithm in its linear-space form: marks the
// lines of a that are deleted and the lines of b that are inserted. Very
// different large texts take long; the context can stop the work.
class Differ {
 public:
  Differ(const core::Context& ctx, const std::vector<int>& a, const std::vector<int>& b)
      : ctx_(ctx), a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false) {
    std::size_t max = a.size() + b.size() + 2;
    fwd_.resize(2 * max + 2);
    rev_.resize(2 * max + 2);
    compare(0, static_cast<int>(a.size()), 0, static_cast<int>(b.size()));
  }

  bool Stopped() const { return stopped_; }
  const std::vector<bool>& Deleted() const { return deleted_; }
  const std::vector<bool>& Inserted() const { return inserted_; }

 private:
  struct Snake {
    int x0, y0, x1, y1;
  };

  void compare(int aLo, int aHi, int bLo, int bHi) {
    if (stopped_) return;
    while (aLo < aHi && bLo < bHi && a_[aLo] == b_[bLo]) ++aLo, ++bLo;
    while (aLo < aHi && bLo < bHi && a_[aHi - 1] == b_[bHi - 1]) --aHi, --bHi;
    if (aLo == aHi) {
      for (int j = bLo; j < bHi; ++j) inserted_[j] = true;
      return;
    }
    if (bLo == bHi) {
      for (int i = aLo; i < aHi; ++i) deleted_[i] = true;
      return;
    }
    Snake s = middleSnake(aLo, aHi, bLo, bHi);
    compare(aLo, aLo + s.x0, bLo, bLo + s.y0);
    compare(aLo + s.x1, aHi, bLo + s.y1, bHi);
  }

  // The middle snake of a[aLo,aHi) against b[bLo,bHi), in coordinates
  // relative to (aLo, bLo). Both ranges are non-empty and differ at both
  // ends, so the edit distance is at least 2 and each half is smaller.
  Snake middleSnake(int aLo, int aHi, int bLo, int bHi) {
    const int n = aHi - aLo, m = bHi - bLo;
    const int delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int maxD = (n + m + 1) / 2;
    const int off = maxD + 1;
    // fwd_[k+off]: furthest x on diagonal k going forward; rev_[k+off]:
    // furthest distance from the end on reverse diagonal k.
    fwd_[1 + off] = 0;
    rev_[1 + off] = 0;
    for (int d = 0; d <= maxD; ++d) {
      if ((d & 1023) == 1023 && ctx_.Done()) {
        stopped_ = true;
        return {0, 0, 0, 0};
      }
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && fwd_[k - 1 + off] < fwd_[k + 1 + off])) ? fwd_[k + 1 + off]
                                                                                : fwd_[k - 1 + off] + 1;
        int y = x - k;
        int x0 = x, y0 = y;
        while (x < n && y < m && a_[aLo + x] == b_[bLo + y]) ++x, ++y;
        fwd_[k + off] = x;
        int c = delta - k;  // the reverse diagonal that meets this one
        if (odd && c >= -(d - 1) && c <= d - 1 && x + rev_[c + off] >= n) return {x0, y0, x, y};
      }
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && rev_[k - 1 + off] < rev_[k + 1 + off])) ? rev_[k + 1 + off]
                                                                                : rev_[k - 1 + off] + 1;
        int y = x - k;
        int x0 = x, y0 = y;
        while (x < n && y < m && a_[aHi - 1 - x] == b_[bHi - 1 - y]) ++x, ++y;
        rev_[k + off] = x;
        int c = delta - k;
        if (!odd && c >= -d && c <= d && x + fwd_[c + off] >= n) return {n - x, m - y, n - x0, m - y0};
      }
    }
    stopped_ = true;  // not reached for non-empty, differing ranges
    return {0, 0, 0, 0};
  }

  const core::Context& ctx_;
  bool stopped_ = false;
  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> deleted_, inserted_;
  std::vector<int> fwd_, rev_;
};

enum class Op { Equal, Delete, Insert };

struct Edit {
  Op op;
  int a;  // line index in the old text (Equal, Delete)
  int b;  // line index in the new text (Equal, Insert)
};

// The GNU form of a hunk range: "start" for one line, "start,count"
// otherwise, and the line before the hunk for an empty range.
std::string hunkRange(int start, int count) {
  if (count == 1) return fmt::format("{}", start + 1);
  if (count == 0) return fmt::format("{},0", start);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

core::Result<std::string> UnifiedDiff(const core::Context& ctx, std::string_view name, std::string_view oldText,
                                      std::string_view newText) {
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  if (oldText == newText) return std::string();

  auto oldLines = splitLines(oldText);
  auto newLines = splitLines(newText);
  // Lines compare by number; a last line without "\n" equals the same line
  // with one, since both are written with one.
  std::unordered_map<std::string_view, int> ids;
  auto idOf = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
  };
  std::vector<int> a, b;
  a.reserve(oldLines.size());
  b.reserve(newLines.size());
  for (auto l : oldLines) a.push_back(idOf(l));
  for (auto l : newLines) b.push_back(idOf(l));

  Differ differ(ctx, a, b);
  if (differ.Stopped()) return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
  const auto& del = differ.Deleted();
  const auto& ins = differ.Inserted();

  // Walk both texts into one edit script: within a change, deletions first.
  std::vector<Edit> edits;
  int i = 0, j = 0;
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  while (i < n || j < m) {
    if (i < n && del[i]) {
      edits.push_back({Op::Delete, i++, j});
    } else if (j < m && ins[j]) {
      edits.push_back({Op::Insert, i, j++});
    } else {
      edits.push_back({Op::Equal, i++, j++});
    }
  }

  std::string out;
  const int total = static_cast<int>(edits.size());
  int pos = 0;
  while (pos < total) {
    while (pos < total && edits[pos].op == Op::Equal) ++pos;
    if (pos == total) break;
    int first = std::max(0, pos - kContext);
    // Extend the hunk over changes separated by at most 2*context equal lines.
    int last = pos;  // one past the last change
    int k = pos;
    while (k < total) {
      if (edits[k].op != Op::Equal) {
        last = ++k;
        continue;
      }
      int run = k;
      while (run < total && edits[run].op == Op::Equal) ++run;
      if (run == total || run - k > 2 * kContext) break;
      k = run;
    }
    int end = std::min(total, last + kContext);

    int aStart = edits[first].a, bStart = edits[first].b;
    int aCount = 0, bCount = 0;
    for (int e = first; e < end; ++e) {
      if (edits[e].op != Op::Insert) ++aCount;
      if (edits[e].op != Op::Delete) ++bCount;
    }
    if (out.empty()) out = fmt::format("--- a/{}\n+++ b/{}\n", name, name);
    out += fmt::format("@@ -{} +{} @@\n", hunkRange(aStart, aCount), hunkRange(bStart, bCount));
    auto lineText = [](std::string_view line) {
      std::string s(line);
      if (s.empty() || s.back() != '\n') s += '\n';
      return s;
    };
    for (int e = first; e < end; ++e) {
      switch (edits[e].op) {
        case Op::Equal: out += ' ' + lineText(newLines[edits[e].b]); break;
        case Op::Delete: out += '-' + lineText(oldLines[edits[e].a]); break;
        case Op::Insert: out += '+' + lineText(newLines[edits[e].b]); break;
      }
    }
    pos = end;
  }
  return out;
}

}  // namespace corvel::platform
