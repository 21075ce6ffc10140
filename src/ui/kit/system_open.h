// Handing a file or an address to the system's opener.
#pragma once

#include <QString>

#include <functional>

namespace corvel::ui::kit {

// Opens a local file, or an address, with the system's opener for its type
// (xdg-open), which starts with its standard streams only. The opener is
// watched, not only started: `failed` runs on the UI thread with what went
// wrong when it cannot start or ends with an error.
void openWithSystem(const QString& target, std::function<void(const QString& problem)> failed);

}  // namespace corvel::ui::kit
