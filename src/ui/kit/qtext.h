// UTF-8 text of the engine as Qt text.
#pragma once

#include <QString>
#include <string>

namespace corvel::ui::kit {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace corvel::ui::kit
