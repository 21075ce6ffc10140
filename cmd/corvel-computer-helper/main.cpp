// corvel-computer-helper: the computer-use helper that the desktop program
// starts; it speaks the helper protocol on standard input and output.
#include "computeruse/helper_main.h"
#include "ui/computeruse/consent_dialog.h"

int main() { return corvel::computeruse::HelperMain(corvel::ui::AskComputerUseConsent); }
