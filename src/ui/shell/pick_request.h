// What the desktop's file and folder choosers are asked for.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace corvel::ui {

struct PickRequest {
  QString title;
  std::string start;  // the folder to open in; may be empty
  bool folder = false;  // choose folders, not files
  bool multiple = false;
  QString filterName;
  std::vector<std::string> extensions;  // ".png"
};

}  // namespace corvel::ui
