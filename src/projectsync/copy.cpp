#include "projectsync/copy.h"

#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvel::projectsync {

void to_json(core::OrderedJson& j, const Report& r) {
  j = core::OrderedJson::object();
  to_json(j["plan"], r.Plan);
  to_json(j["result"], r.Result);
  j["workspace"] = r.Workspace;
  j["done"] = r.Done;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
}

namespace {

// How many times a copy starts when the source changes under it.
constexpr int kCopyTries = 3;

// Fails when a side that is sent a JSON body of this copy (the source its
// plan, both sides the new checkpoint) reads less of it than it is.
core::Status fitsBothSides(const Manifest& source, const Manifest& target, const Plan& plan, const Base& next) {
  auto bytes = [](const auto& value) {
    core::OrderedJson j;
    to_json(j, value);
    return static_cast<std::uint64_t>(core::Marshal(j).size());
  };
  auto fits = [](std::uint64_t limit, std::uint64_t n, std::string_view what) -> core::Status {
    if (limit == 0 || n <= limit) return {};
    return core::Failure(fmt::format("The other side reads at most {} of a copy {}, and this one is {}: update the "
                                     "program there, then compare again",
                                     size(static_cast<std::int64_t>(limit)), what, size(static_cast<std::int64_t>(n))));
  };
  if (auto s = fits(source.BodyLimit, bytes(plan), "plan"); !s) return s;
  const std::uint64_t checkpoint = bytes(next);
  if (auto s = fits(source.BodyLimit, checkpoint, "checkpoint"); !s) return s;
  return fits(target.BodyLimit, checkpoint, "checkpoint");
}

// One attempt at a copy. `again` tells that it failed because the source's
// files changed under the transfer: some of those the plan lists vanished or
// shrank (the export failed), or one no longer had the planned content.
core::Status copyOnce(const core::Context& ctx, Engine& source, const std::string& sourceProject, Engine& target,
                      const BaseStore& store, const std::string& targetProject, bool dryRun, Report& report,
                      bool& again) {
  report = Report{};
  again = false;
  auto src = source.Manifest(ctx, sourceProject);
  if (!src) return core::Unexpected(src.error());
  if (src->Workspace.empty()) return core::Failure("This project does not exist on the source");
  auto dst = target.Manifest(ctx, targetProject);
  if (!dst) return core::Unexpected(dst.error());

  auto* sourceBases = dynamic_cast<CheckpointEngine*>(&source);
  auto* targetBases = dynamic_cast<CheckpointEngine*>(&target);
  Base base;
  if (!dst->Workspace.empty()) {
    base = store.Get(source.ID(), src->Workspace, target.ID(), dst->Workspace);
    if (base.empty() && sourceBases) {
      if (auto b = sourceBases->ReadBase(ctx, src->Workspace, target.ID(), dst->Workspace)) base = std::move(*b);
    }
    if (base.empty() && targetBases) {
      if (auto b = targetBases->ReadBase(ctx, dst->Workspace, source.ID(), src->Workspace)) base = std::move(*b);
    }
  }
  report.Plan = MakePlan(*src, *dst, base);
  report.Workspace = dst->Workspace;
  for (const auto* waited : {&src->Waited, &dst->Waited}) {
    if (!waited->empty()) report.Notes.push_back(*waited);
  }
  if (dryRun) return fitsBothSides(*src, *dst, report.Plan, BaseAfter(*src, *dst, base, report.Plan));

  // The export streams into the import through a pipe; the export runs on
  // a task of its own and posts its outcome once.
  Pipe pipe;
  std::promise<core::Status> exported;
  auto outcome = exported.get_future();
  std::jthread exporter([&] {
    Pipe::WriteEnd out(pipe);
    auto s = source.Export(ctx, src->Workspace, report.Plan, out);
    pipe.CloseWrite(s ? std::nullopt : std::optional<core::Error>(s.error()));
    exported.set_value(s);
  });
  Pipe::ReadEnd in(pipe);
  projectsync::Result result;
  std::string folder;
  auto imported = target.Import(ctx, targetProject, in, result, folder);
  pipe.CloseRead();
  auto exportStatus = outcome.get();
  exporter.join();
  // An import succeeds only with every planned file arrived whole and the
  // archive ended cleanly, which a failed export never does: it decides.
  if (!imported) {
    const bool placed = result.Files > 0 || result.Deleted > 0 || result.Chats > 0;
    again = !placed && ((!exportStatus && !IsClosedPipe(exportStatus.error())) || SourceChanged(imported.error()));
    return imported;
  }

  report.Result = std::move(result);
  report.Workspace = folder;
  report.Done = true;
  const Base next = BaseAfter(*src, *dst, base, report.Plan);
  if (auto s = store.Put(source.ID(), src->Workspace, target.ID(), folder, next); !s) {
    return core::Unexpected(core::Error::Wrap("Copied, but could not save the local checkpoint", s.error()));
  }
  if (sourceBases) {
    if (auto s = sourceBases->SaveBase(ctx, src->Workspace, target.ID(), folder, next); !s) {
      return core::Unexpected(core::Error::Wrap("Copied, but could not save the source checkpoint", s.error()));
    }
  }
  if (targetBases) {
    if (auto s = targetBases->SaveBase(ctx, folder, source.ID(), src->Workspace, next); !s) {
      return core::Unexpected(core::Error::Wrap("Copied, but could not save the destination checkpoint", s.error()));
    }
  }
  return {};
}

}  // namespace

core::Status Copy(const core::Context& ctx, Engine& source, const std::string& sourceProject, Engine& target,
                  const BaseStore& store, const std::string& targetProject, bool dryRun, Report& report) {
  // Git's maintenance repacks a repository, and people delete files, while
  // a copy runs: files the source listed are gone or changed when they are
  // read. An import then stops before it changes anything, so the copy
  // starts again from fresh manifests, which wait for Git to finish first.
  bool again = false;
  int tries = 0;
  for (;;) {
    ++tries;
    auto status = copyOnce(ctx, source, sourceProject, target, store, targetProject, dryRun, report, again);
    if (status || !again || ctx.Done() || tries == kCopyTries) {
      if (!status && again) {
        return core::Unexpected(core::Error::WithCause(
            fmt::format("The project kept changing on the source during the copy ({} tries), and the destination was "
                        "left as it was: copy again once it is quiet. {}",
                        tries, status.error().Message()),
            status.error()));
      }
      if (status && tries > 1) {
        report.Notes.insert(report.Notes.begin(),
                            fmt::format("copied on try {}: the project changed on the source during the earlier "
                                        "one(s), which changed nothing on the destination",
                                        tries));
      }
      return status;
    }
  }
}

std::string Report::Summary() const {
  // Git shows a nested work tree that did not travel as deleted there.
  std::string nested;
  if (!Plan.Nested.empty()) {
    nested = fmt::format(" \u00b7 not copied, copy on their own: the work tree(s) of {}", fmt::join(Plan.Nested, ", "));
  }
  // Nor does a rebase, am or cherry-pick in progress: its commands stay
  // with the repository they were planned in.
  if (!Plan.Left.empty()) {
    nested += fmt::format(" \u00b7 not copied, finish or abort it on this side: the Git operation in progress in {}",
                          fmt::join(Plan.Left, ", "));
  }
  // Nor the Git settings that the configurations it writes lose.
  if (!Plan.LeftOut.empty()) nested += fmt::format(" \u00b7 Git settings left out: {}", fmt::join(Plan.LeftOut, ", "));
  // Nor the program's own settings, accounts and data.
  if (!Plan.Withheld.empty()) {
    std::vector<std::string> names;
    for (const auto& w : Plan.Withheld) names.push_back(w.empty() ? "the whole project" : w);
    nested += fmt::format(" \u00b7 not copied, corvel's own files (settings, accounts, data): {}", fmt::join(names, ", "));
  }
  for (const auto& note : Notes) nested += " \u00b7 " + note;
  if (Plan.Empty()) return "Nothing to copy from this side. Changes made only on the destination are kept." + nested;
  std::vector<std::string> parts;
  if (!Plan.Copy.empty()) parts.push_back(fmt::format("{} file(s)", Plan.Copy.size()));
  if (!Plan.Chats.empty()) parts.push_back(fmt::format("{} conversation(s)", Plan.Chats.size()));
  if (!Plan.Delete.empty()) parts.push_back(fmt::format("{} deleted file(s) to the trash", Plan.Delete.size()));
  const std::size_t both = Plan.Conflicts.size() + Plan.ChatConflicts.size();
  if (both > 0) parts.push_back(fmt::format("{} changed on both sides, kept twice", both));
  std::string out = fmt::format("{}", fmt::join(parts, ", "));
  out += fmt::format(" \u00b7 {} of file data", size(Plan.Bytes));
  if (!Plan.Kept.empty()) {
    out += fmt::format(" \u00b7 {} file(s) changed only on the target stay as they are", Plan.Kept.size());
  }
  return out + nested;
}

std::string size(std::int64_t n) {
  if (n >= 1'073'741'824) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= 1'048'576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

}  // namespace corvel::projectsync
