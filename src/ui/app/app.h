// The desktop program's entry: the shell with the parts of the window that
// the packages above it add.
#pragma once

namespace corvel::ui {

// Returns the process's exit code.
int Main(int argc, char** argv);

}  // namespace corvel::ui
