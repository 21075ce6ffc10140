#include "platform/diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>

namespace corvel::platform {
namespace {

constexpr int kContext = 3;
// Diagonal steps between two looks at the context.
constexpr std::int64_t kWorkBetweenChecks = 1 << 20;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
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

// Numbers distinct lines in order of first appearance: an open-addressing
// table of (hash, number) in one flat array, sized for every line at once,
// the text of each number kept beside it. A line's last "\n" is not part
// of its text.
class LineNumbers {
 public:
  explicit LineNumbers(std::size_t lines) {
    std::size_t size = 16;
    while (size < lines * 2) size <<= 1;
    slots_.assign(size, Slot{0, -1});
    mask_ = size - 1;
    texts_.reserve(lines);
  }

  int of(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::uint64_t h = hash(line);
    // The low bits pick the slot, the high ones tell lines apart.
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.id < 0) {
        slot = Slot{tag, static_cast<std::int32_t>(texts_.size())};
        texts_.push_back(line);
        return slot.id;
      }
      if (slot.tag == tag && texts_[static_cast<std::size_t>(slot.id)] == line) return slot.id;
    }
  }

  int count() const { return static_cast<int>(texts_.size()); }

 private:
  struct Slot {
    std::uint32_t tag;
    std::int32_t id;
  };

  // 64-bit FNV-1a over 8-byte words, then a final mix: fast on the short
  // lines of source text, and well spread over the table's low bits.
  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0x100000001b3ULL;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * 0x100000001b3ULL;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string_view> texts_;
};

// The cost (edit distance searched in one middle-snake search) past which
// the search settles for the furthest point reached instead of the true
// middle: roughly the square root of the input size, at least 4096.
int tooExpensiveFor(std::size_t lines) {
  std::uint64_t diags = lines + 3;
  std::uint64_t cost = 1;
  for (; diags != 0; diags >>= 2) cost <<= 1;
  return static_cast<int>(std::clamp<std::uint64_t>(cost, 4096, 1 << 30));
}

// Myers' O(ND) difference algorithm in its linear-space form: marks the
// lines of a that are deleted and the lines of b that are inserted. A
// middle-snake search that grows too expensive splits at the furthest point
// it reached, so very different texts give a valid, possibly longer, diff
// in bounded time. The context can stop the work.
class Differ {
 public:
  Differ(const core::Context& ctx, const std::vector<int>& a, const std::vector<int>& b, int costLimit)
      : ctx_(ctx), a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false),
        tooExpensive_(costLimit > 0 ? costLimit : tooExpensiveFor(a.size() + b.size())) {
    const std::size_t max = (a.size() + b.size() + 1) / 2 + 2;
    fwd_.resize(2 * max + 2);
    rev_.resize(2 * max + 2);
    run(static_cast<int>(a.size()), static_cast<int>(b.size()));
  }

  bool Stopped() const { return stopped_; }
  const std::vector<bool>& Deleted() const { return deleted_; }
  const std::vector<bool>& Inserted() const { return inserted_; }

 private:
  struct Range {
    int aLo, aHi, bLo, bHi;
  };
  struct Snake {
    int x0, y0, x1, y1;
  };

  // Splits ranges until each is a pure insertion or deletion; an explicit
  // stack keeps deep splits off the call stack.
  void run(int n, int m) {
    std::vector<Range> todo{{0, n, 0, m}};
    while (!todo.empty() && !stopped_) {
      auto [aLo, aHi, bLo, bHi] = todo.back();
      todo.pop_back();
      while (aLo < aHi && bLo < bHi && a_[aLo] == b_[bLo]) ++aLo, ++bLo;
      while (aLo < aHi && bLo < bHi && a_[aHi - 1] == b_[bHi - 1]) --aHi, --bHi;
      if (aLo == aHi) {
        for (int j = bLo; j < bHi; ++j) inserted_[j] = true;
        continue;
      }
      if (bLo == bHi) {
        for (int i = aLo; i < aHi; ++i) deleted_[i] = true;
        continue;
      }
      Snake s = middleSnake(aLo, aHi, bLo, bHi);
      if (stopped_) return;
      // The second half goes first onto the stack so the first is done
      // first; the order does not change the result.
      todo.push_back({aLo + s.x1, aHi, bLo + s.y1, bHi});
      todo.push_back({aLo, aLo + s.x0, bLo, bLo + s.y0});
    }
  }

  bool shouldStop(std::int64_t steps) {
    work_ += steps;
    if (work_ < kWorkBetweenChecks) return false;
    work_ = 0;
    if (ctx_.Done()) stopped_ = true;
    return stopped_;
  }

  // The middle snake of a[aLo,aHi) against b[bLo,bHi), in coordinates
  // relative to (aLo, bLo). Both ranges are non-empty and differ at both
  // ends, so the edit distance is at least 2 and each half is smaller.
  Snake middleSnake(int aLo, int aHi, int bLo, int bHi) {
    const int n = aHi - aLo, m = bHi - bLo;
    const int delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int maxD = (n + m + 1) / 2;
    const int off = static_cast<int>(fwd_.size() / 2);
    // fwd_[k+off]: furthest x on diagonal k going forward; rev_[k+off]:
    // furthest distance from the end on reverse diagonal k.
    fwd_[1 + off] = 0;
    rev_[1 + off] = 0;
    for (int d = 0; d <= maxD; ++d) {
      if (shouldStop(2 * static_cast<std::int64_t>(d) + 2)) return {0, 0, 0, 0};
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
      if (d >= tooExpensive_) {
        if (auto split = cheapSplit(n, m, d, off)) return *split;
      }
    }
    stopped_ = true;  // not reached for non-empty, differing ranges
    return {0, 0, 0, 0};
  }

  // After round d without the searches meeting: the point furthest along
  // its own search that either reached, clipped to the rectangle, as an
  // empty snake to split at. Any point of the rectangle splits the problem
  // validly; this one keeps the part already searched cheap. None when the
  // point is a corner (no progress).
  std::optional<Snake> cheapSplit(int n, int m, int d, int off) const {
    int fBest = -1, fx = 0;
    int rBest = -1, rx = 0;
    for (int k = std::max(-d, -m); k <= std::min(d, n); ++k) {
      if (((k + d) & 1) != 0) continue;
      for (int pass = 0; pass < 2; ++pass) {
        int x = std::min((pass == 0 ? fwd_ : rev_)[k + off], n);
        int y = x - k;
        if (y > m) x = m + k, y = m;
        if (x < 0 || y < 0) continue;
        int& best = pass == 0 ? fBest : rBest;
        if (x + y > best) best = x + y, (pass == 0 ? fx : rx) = x;
      }
    }
    Snake s{};
    if (fBest >= rBest) {
      s = {fx, fBest - fx, fx, fBest - fx};
    } else {
      const int x = n - rx, y = m - (rBest - rx);
      s = {x, y, x, y};
    }
    if ((s.x0 == 0 && s.y0 == 0) || (s.x0 == n && s.y0 == m)) return std::nullopt;
    return s;
  }

  const core::Context& ctx_;
  bool stopped_ = false;
  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> deleted_, inserted_;
  std::vector<int> fwd_, rev_;
  int tooExpensive_;
  std::int64_t work_ = 0;
};
enum class Op : std::uint8_t { Equal, Delete, Insert };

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

void appendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += '\n';
}

// Which lines of each side change.
struct Changes {
  std::vector<bool> deleted, inserted;
};

enum Discard : std::uint8_t { kKeep, kUnique, kCommon };

// Chooses the lines of one side that the search skips (they count as
// changed). A line found nowhere on the other side cannot be matched and
// is always skipped. A line found very often there (more than `many`
// times: braces, blank lines) is skipped too when it sits inside a stretch
// of skipped lines, well away from the stretch's ends, where matching it
// would only tie unrelated text together; elsewhere it is kept.
std::vector<Discard> chooseDiscards(const std::vector<int>& lines, const std::vector<int>& matchesOnOtherSide) {
  const int n = static_cast<int>(lines.size());
  int many = 5;
  for (int t = n / 64; (t >>= 2) > 0;) many *= 2;
  std::vector<Discard> d(lines.size(), kKeep);
  for (int i = 0; i < n; ++i) {
    const int matches = matchesOnOtherSide[lines[i]];
    if (matches == 0) d[i] = kUnique;
    else if (matches > many) d[i] = kCommon;
  }

  int i = 0;
  while (i < n) {
    if (d[i] != kUnique) {
      if (d[i] == kCommon) d[i] = kKeep;  // not preceded by a unique line
      ++i;
      continue;
    }
    // A stretch [i, end) of skippable lines that starts with a unique one;
    // common lines at its end are kept, so it ends with a unique one too.
    int end = i;
    while (end < n && d[end] != kKeep) ++end;
    while (d[end - 1] == kCommon) d[--end] = kKeep;
    const int length = end - i;
    const int common = static_cast<int>(std::count(d.begin() + i, d.begin() + end, kCommon));
    if (common * 4 > length) {
      for (int k = i; k < end; ++k)
        if (d[k] == kCommon) d[k] = kKeep;
    } else {
      // Long runs of common lines inside the stretch are real structure.
      int minimum = 1;
      for (int t = length >> 2; (t >>= 2) > 0;) minimum <<= 1;
      ++minimum;
      for (int k = i; k < end;) {
        if (d[k] != kCommon) {
          ++k;
          continue;
        }
        int run = k;
        while (run < end && d[run] == kCommon) ++run;
        if (run - k >= minimum) std::fill(d.begin() + k, d.begin() + run, kKeep);
        k = run;
      }
      // Near each end of the stretch, common lines are kept until three
      // unique lines in a row, or a unique line at least 8 lines in.
      auto keepNearEnd = [&](int from, int step) {
        for (int j = 0, unique = 0; j < length; ++j) {
          Discard& line = d[from + step * j];
          if (j >= 8 && line == kUnique) break;
          if (line == kCommon) line = kKeep;
          unique = line == kUnique ? unique + 1 : 0;
          if (unique == 3) break;
        }
      };
      keepNearEnd(i, 1);
      keepNearEnd(end - 1, -1);
    }
    i = end;
  }
  return d;
}

std::optional<Changes> findChanges(const core::Context& ctx, const std::vector<int>& a, const std::vector<int>& b,
                                   int ids, int costLimit) {
  std::vector<int> inA(ids, 0), inB(ids, 0);
  for (int id : a) ++inA[id];
  for (int id : b) ++inB[id];
  const std::vector<Discard> skipA = chooseDiscards(a, inB), skipB = chooseDiscards(b, inA);
  std::vector<int> keptA, keptB, idxA, idxB;
  Changes out{std::vector<bool>(a.size(), false), std::vector<bool>(b.size(), false)};
  // A discarded line is changed at once; the others go to the differ, with
  // their places in the whole side.
  auto split = [](const std::vector<int>& side, const std::vector<Discard>& skip, std::vector<bool>& changed,
                  std::vector<int>& kept, std::vector<int>& idx) {
    for (int i = 0; i < static_cast<int>(side.size()); ++i) {
      if (skip[i] != kKeep) {
        changed[i] = true;
      } else {
        kept.push_back(side[i]);
        idx.push_back(i);
      }
    }
  };
  split(a, skipA, out.deleted, keptA, idxA);
  split(b, skipB, out.inserted, keptB, idxB);
  Differ differ(ctx, keptA, keptB, costLimit);
  if (differ.Stopped()) return std::nullopt;
  for (std::size_t i = 0; i < keptA.size(); ++i) {
    if (differ.Deleted()[i]) out.deleted[idxA[i]] = true;
  }
  for (std::size_t j = 0; j < keptB.size(); ++j) {
    if (differ.Inserted()[j]) out.inserted[idxB[j]] = true;
  }
  return out;
}

core::Result<std::string> unifiedDiff(const core::Context& ctx, std::string_view name, std::string_view oldText,
                                      std::string_view newText, int costLimit) {
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  if (oldText == newText) return std::string();

  auto oldLines = splitLines(oldText);
  auto newLines = splitLines(newText);
  // A last line without "\n" equals the same line with one, since both are
  // written with one.
  auto sameLine = [](std::string_view x, std::string_view y) {
    if (!x.empty() && x.back() == '\n') x.remove_suffix(1);
    if (!y.empty() && y.back() == '\n') y.remove_suffix(1);
    return x == y;
  };
  // The lines both texts begin and end with are unchanged; only those
  // between take part in the search (and in its counts of each line).
  const std::size_t oldCount = oldLines.size(), newCount = newLines.size();
  std::size_t head = 0, tail = 0;
  while (head < oldCount && head < newCount && sameLine(oldLines[head], newLines[head])) ++head;
  while (tail < oldCount - head && tail < newCount - head &&
         sameLine(oldLines[oldCount - 1 - tail], newLines[newCount - 1 - tail])) {
    ++tail;
  }
  // The lines between compare by number.
  LineNumbers ids(oldCount + newCount - 2 * (head + tail));
  std::vector<int> a, b;
  a.reserve(oldCount - head - tail);
  b.reserve(newCount - head - tail);
  for (std::size_t k = head; k < oldCount - tail; ++k) a.push_back(ids.of(oldLines[k]));
  for (std::size_t k = head; k < newCount - tail; ++k) b.push_back(ids.of(newLines[k]));

  auto changes = findChanges(ctx, a, b, ids.count(), costLimit);
  if (!changes) return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
  std::vector<bool> del(oldCount, false), ins(newCount, false);
  for (std::size_t k = 0; k < a.size(); ++k) del[head + k] = changes->deleted[k];
  for (std::size_t k = 0; k < b.size(); ++k) ins[head + k] = changes->inserted[k];

  // Walk both texts into one edit script: within a change, deletions first.
  std::vector<Edit> edits;
  edits.reserve(oldCount + newCount);
  int i = 0, j = 0;
  const int n = static_cast<int>(oldCount), m = static_cast<int>(newCount);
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
    for (int e = first; e < end; ++e) {
      switch (edits[e].op) {
        case Op::Equal: appendLine(out, ' ', newLines[edits[e].b]); break;
        case Op::Delete: appendLine(out, '-', oldLines[edits[e].a]); break;
        case Op::Insert: appendLine(out, '+', newLines[edits[e].b]); break;
      }
    }
    pos = end;
  }
  return out;
}

}  // namespace

core::Result<std::string> UnifiedDiff(const core::Context& ctx, std::string_view name, std::string_view oldText,
                                      std::string_view newText) {
  return unifiedDiff(ctx, name, oldText, newText, 0);
}

core::Result<std::string> UnifiedDiffWithCostLimit(const core::Context& ctx, std::string_view name,
                                                   std::string_view oldText, std::string_view newText,
                                                   int costLimit) {
  return unifiedDiff(ctx, name, oldText, newText, std::max(1, costLimit));
}

}  // namespace corvel::platform
