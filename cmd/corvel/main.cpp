#include "ui/shell/desktop.h"

int main(int argc, char** argv) { return corvel::ui::Main(argc, argv); }
