#include "ui/app/app.h"

#include "ui/chat/composer.h"
#include "ui/chat/dialogs.h"
#include "ui/chat/message_versions.h"
#include "ui/chat/transcript.h"
#include "ui/panel/panel.h"
#include "ui/phone/phone_pairing.h"
#include "ui/phone/phone_server.h"
#include "ui/remote/remote_connect.h"
#include "ui/settings/settings.h"

namespace corvel::ui {

std::vector<DesktopPart> DesktopParts() {
  // Each package above the shell adds its widgets to the window in this order.
  return {
      InstallChatView,
      InstallComposer,
      InstallMessageVersions,
      InstallDialogs,
      InstallSettings,
      InstallPanel,
      InstallPhone,
      InstallRemote,
  };
}

int Main(int argc, char** argv) { return RunDesktopProgram(argc, argv, DesktopParts()); }

}  // namespace corvel::ui
