/*
 * Turns source text into lines of coloured tokens by running the source-highlight program on a
 * temporary copy. Highlight() writes an output language, a style and the input into a private
 * folder, runs the program there and hands its marked output to Parse(). Marker bytes already in
 * the text are blanked before the run and put back by offset afterwards. When the file name does
 * not lead to a language, the caller's choice decides between plain text and a second run that
 * infers one from the content.
 */
#include "ui/panel/highlight.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/process.h"

namespace corvel::ui {

namespace {

namespace fs = std::filesystem;

// Every element the language definitions name; the style file gives each
// its own name as its colour, and the output language writes a token as
// \x01kind\x02text\x03 (plain text stands outside the markers).
constexpr std::array kElements = {
    "and_but", "argument", "atom",     "bibtex",   "bold",     "cbracket",   "classname", "code",
    "comment", "context",  "cuketag",  "date",     "difflines", "error",     "file",      "fixed",
    "function", "gherken", "given",    "ip",       "italics",  "keyword",    "label",     "linenum",
    "math",    "meta",     "name",     "newfile",  "number",   "oldfile",    "optionalargument", "path",
    "predef_func", "predef_var", "preproc", "property", "regexp", "selector", "specialchar", "string",
    "symbol",  "table",    "then",     "time",     "todo",     "type",       "underline", "url",
    "usertype", "value",   "variable", "warning",  "when",
};

// The escapes reach the definition file as written, and the program turns them into the bytes
// Parse() looks for. The colour map has nothing but a default that passes the name on, so a
// keyword `int` comes out as \x01keyword\x02int\x03.
constexpr const char* kOutLang =
    "extension \"tok\"\n"
    "styletemplate \"\\x01$style\\x02$text\\x03\"\n"
    "styleseparator \"\"\n"
    "color \"$style\"\n"
    "colormap\n"
    "default \"$style\"\n"
    "end\n";

// A private folder for one run's definitions and input, removed after it.
class RunFolder {
 public:
  RunFolder() {
    // mkdtemp replaces the X's in place and creates the folder for this user alone. If it fails,
    // path_ stays empty, which Highlight() reports as an error.
    std::string base = (fs::temp_directory_path() / "corvel-highlight-XXXXXX").string();
    if (char* made = ::mkdtemp(base.data())) path_ = made;
  }
  ~RunFolder() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool WriteFile(const std::string& path, std::string_view text) {
  // Binary mode and the explicit length keep every byte as given, so offsets in the file match
  // those in the text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
  return bool(out);
}

// The last part of a path, as the input file's name (the language is
// chosen by it).
std::string InputName(std::string_view fileName) {
  std::string name(fileName);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  // These names would point at the run folder itself or its parent instead of a file inside it. A
  // path ending in a slash, such as "src/", leaves an empty name and is covered too.
  if (name.empty() || name == "." || name == "..") name = "text";
  return name;
}

// Splits text into uncoloured lines, with no token for an empty line: "a\n\nb" gives three lines,
// the middle one empty. Empty text gives one empty line, and a final newline adds one.
TokenLines Plain(const std::string& text) {
  TokenLines lines(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.back().push_back(Token{"", std::string(line), std::nullopt});
    if (end == std::string::npos) break;
    lines.emplace_back();
    start = end + 1;
  }
  return lines;
}

// Splits the marked output into lines of tokens.
TokenLines Parse(std::string_view out) {
  TokenLines lines(1);
  std::string kind, text;
  // At most one of these is set. With neither, the characters gathered in `text` are plain and
  // stand outside the markers.
  bool inKind = false, inToken = false;
  auto flushPlain = [&] {
    if (!text.empty()) lines.back().push_back(Token{"", std::move(text), std::nullopt});
    // A string that was moved from has no defined content, so it is cleared before it is filled
    // again.
    text.clear();
  };
  for (char c : out) {
    if (c == '\x01') {
      flushPlain();
      kind.clear();
      inKind = true;
    } else if (c == '\x02' && inKind) {
      inKind = false;
      inToken = true;
    } else if (c == '\x03' && inToken) {
      inToken = false;
      if (!text.empty()) lines.back().push_back(Token{kind, std::move(text), MonokaiColor(kind)});
      text.clear();
    } else if (c == '\n') {
      if (inToken) {
        if (!text.empty()) lines.back().push_back(Token{kind, std::move(text), MonokaiColor(kind)});
      } else {
        flushPlain();
      }
      text.clear();
      lines.emplace_back();
    } else if (inKind) {
      kind.push_back(c);
    } else {
      text.push_back(c);
    }
  }
  // Text after the last marker has no later marker or newline to flush it.
  flushPlain();
  return lines;
}

// The output's markers are bytes 1 to 3: the text goes with each of them
// turned into a space, which keeps every offset.
std::string WithoutMarkers(std::string text) {
  for (char& c : text) {
    // Bytes of multi-byte UTF-8 characters fall outside this range whether char is signed or not,
    // so they stay intact.
    if (c >= '\x01' && c <= '\x03') c = ' ';
  }
  return text;
}

// Puts the original bytes back into tokens made from the text without
// markers; a line whose tokens do not add up to it becomes one plain token.
void RestoreMarkers(TokenLines& lines, std::string_view original) {
  std::size_t start = 0;
  for (auto& line : lines) {
    const std::size_t end = std::min(original.find('\n', start), original.size());
    // `start` can lie one past the end when there are more lines than the original has, and substr
    // would throw there. Clamped, such a line compares with empty text.
    const std::string_view text = original.substr(std::min(start, original.size()), end - std::min(start, original.size()));
    std::size_t total = 0;
    for (const Token& t : line) total += t.text.size();
    // Lengths suffice, because blanking swaps one byte for one byte. For an original "a\x01b",
    // tokens of 1 and 2 bytes add up to 3 and take "a" and "\x01b" back.
    if (total == text.size()) {
      std::size_t at = 0;
      for (Token& t : line) {
        t.text.assign(text.substr(at, t.text.size()));
        at += t.text.size();
      }
    } else {
      line.clear();
      if (!text.empty()) line.push_back(Token{"", std::string(text), std::nullopt});
    }
    start = end + 1;
  }
}

}  // namespace

// Looks up a kind's colour. Kinds missing from the table, such as "bold", give no value, and their
// tokens keep the kind without a colour.
std::optional<kit::Rgba> MonokaiColor(std::string_view kind) {
  static const std::pair<std::string_view, unsigned> table[] = {
      {"keyword", 0x66D9EF},     {"type", 0x66D9EF},        {"predef_var", 0x66D9EF},  {"classname", 0xA6E22E},
      {"usertype", 0xA6E22E},    {"function", 0xA6E22E},    {"predef_func", 0xA6E22E}, {"label", 0xA6E22E},
      {"property", 0xA6E22E},    {"newfile", 0xA6E22E},     {"string", 0xE6DB74},      {"regexp", 0xE6DB74},
      {"value", 0xE6DB74},       {"url", 0xE6DB74},         {"path", 0xE6DB74},        {"date", 0xE6DB74},
      {"time", 0xE6DB74},        {"file", 0xE6DB74},        {"number", 0xAE81FF},      {"specialchar", 0xAE81FF},
      {"atom", 0xAE81FF},        {"math", 0xAE81FF},        {"comment", 0x75715E},     {"todo", 0x75715E},
      {"difflines", 0x75715E},   {"context", 0x75715E},     {"linenum", 0x75715E},     {"preproc", 0xF92672},
      {"symbol", 0xF92672},      {"selector", 0xF92672},    {"oldfile", 0xF92672},     {"error", 0xF92672},
      {"warning", 0xE6DB74},     {"variable", 0xF8F8F2},    {"cbracket", 0xF8F8F2},    {"name", 0xA6E22E},
      {"ip", 0xAE81FF},          {"argument", 0xFD971F},    {"optionalargument", 0xFD971F},
  };
  for (const auto& [name, rgb] : table) {
    if (name == kind) return kit::Opaque(rgb);
  }
  return std::nullopt;
}

// Has three outcomes: an error, the token lines, or an empty optional when neither the name nor
// inference finds a language. With NameOrPlain the last cannot happen, as plain lines are returned
// instead.
core::Result<std::optional<TokenLines>> Highlight(const core::Context& ctx, std::string_view fileName,
                                                  const std::string& text, LexerChoice choice) {
  // Lives until the function returns, so both runs can use the same files and every return removes
  // them.
  RunFolder dir;
  if (dir.path().empty()) return std::unexpected(core::Error("Unable to highlight the text: no temporary folder"));
  std::string style;
  // Writes one line per element, such as keyword "keyword"; so that the colour in the output is
  // the element's own name.
  for (const char* element : kElements) style += std::string(element) + " \"" + element + "\";\n";
  const std::string outlang = dir.path() + "/tokens.outlang";
  const std::string styleFile = dir.path() + "/tokens.style";
  const std::string input = dir.path() + "/" + InputName(fileName);
  const bool marked = text.find_first_of("\x01\x02\x03") != std::string::npos;
  if (!WriteFile(outlang, kOutLang) || !WriteFile(styleFile, style) || !WriteFile(input, marked ? WithoutMarkers(text) : text)) {
    return std::unexpected(core::Error("Unable to highlight the text: the temporary files could not be written"));
  }
  // Runs the program once. An empty optional means that it knew no language for the input, which
  // the caller handles and does not treat as an error.
  auto run = [&](bool infer) -> core::Result<std::optional<std::string>> {
    std::vector<std::string> args = {"source-highlight", "--outlang-def=" + outlang, "--style-file=" + styleFile,
                                     "-i", input, "-o", "STDOUT"};
    if (infer) args.push_back("--infer-lang");
    platform::Command cmd("source-highlight", std::move(args));
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    cmd.cancel = ctx.StopToken();
    auto status = cmd.Run();
    if (!status) return std::unexpected(core::Error::Wrap("Unable to highlight the text", status.error()));
    // Checked before the exit status, so that a run stopped through the context reports the
    // context's error and not a failed program.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (status->Success()) return std::optional<std::string>(cmd.Stdout());
    // The program's message is what tells an unknown language from other failures, so this text
    // has to match its wording.
    if (cmd.Stderr().find("could not find a language definition") != std::string::npos) {
      return std::optional<std::string>{};
    }
    return std::unexpected(core::Error("Unable to highlight the text: " + status->String() + ": " + cmd.Stderr()));
  };
  auto parse = [&](std::string_view out) {
    TokenLines lines = Parse(out);
    if (marked) RestoreMarkers(lines, text);
    return std::optional<TokenLines>(std::move(lines));
  };
  auto byName = run(false);
  if (!byName) return std::unexpected(byName.error());
  // Tests the optional inside the result, since errors have already returned above.
  if (*byName) return parse(**byName);
  // Works on the original text and not the blanked copy, so no markers need restoring.
  if (choice == LexerChoice::NameOrPlain) return std::optional<TokenLines>(Plain(text));
  auto inferred = run(true);
  if (!inferred) return std::unexpected(inferred.error());
  if (*inferred) return parse(**inferred);
  return std::optional<TokenLines>{};
}

}  // namespace corvel::ui
