// Syntax highlighting for the diff and code views: the language is chosen
// by file name (and, for file previews, inferred from a shebang or mode
// line), the text is split into typed tokens by GNU source-highlight's
// language definitions (the `source-highlight` program, in a child
// process), and each token kind is given its Monokai foreground colour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ui/kit/theme.h"

namespace corvel::ui {

// One token of a line: its kind ("" for plain text), its text and its
// colour (none: the default colour).
struct Token {
  std::string kind;
  std::string text;
  std::optional<kit::Rgba> color;
};
using TokenLines = std::vector<std::vector<Token>>;

enum class LexerChoice {
  // By file name, else the plain-text lexer.
  NameOrPlain,
  // By file name, else by analysing the content, else none.
  NameOrContent,
};

// The Monokai foreground colour of a token kind; none for plain text and
// kinds the style leaves alone.
std::optional<kit::Rgba> MonokaiColor(std::string_view kind);

// The tokens of `text` split into lines (a final line feed gives a last,
// empty line). Nothing when `choice` is NameOrContent and no lexer fits;
// an error when the highlighter cannot run or its answer cannot be read.
core::Result<std::optional<TokenLines>> Highlight(const core::Context& ctx, std::string_view fileName,
                                                  const std::string& text, LexerChoice choice);

}  // namespace corvel::ui
