// The desktop program's entry: the shell with the parts of the window that
// the packages above it add.
#pragma once

#include <vector>

#include "ui/shell/desktop.h"

namespace corvel::ui {

// The packages' parts of the window, in the order the program installs them.
std::vector<DesktopPart> DesktopParts();

// Returns the process's exit code.
int Main(int argc, char** argv);

}  // namespace corvel::ui
