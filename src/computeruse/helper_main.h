// The helper program's body: serves the helper protocol on standard input
// and output over the X11 desktop.
#pragma once

#include "computeruse/desktop.h"

namespace corvel::computeruse {

// Runs until standard input ends; returns the exit code. `consent` shows
// the consent dialog (the desktop program's toolkit brings it).
int HelperMain(ConsentDialog consent);

}  // namespace corvel::computeruse
