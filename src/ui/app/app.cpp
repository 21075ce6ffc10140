#include "ui/app/app.h"

#include <vector>

#include "ui/chat/composer.h"
#include "ui/chat/dialogs.h"
#include "ui/chat/transcript.h"
#include "ui/settings/settings.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {

int Main(int argc, char** argv) {
  // Each package above the shell adds its widgets to the window in this order.
  const std::vector<DesktopPart> parts = {
      InstallChatView,
      InstallComposer,
      InstallDialogs,
      InstallSettings,
  };
  return RunDesktopProgram(argc, argv, parts);
}

}  // namespace corvel::ui
