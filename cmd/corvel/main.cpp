/*
 * Runs the user interface through ui::Main, which also decides the exit status.
 */
#include "ui/app/app.h"

int main(int argc, char** argv) { return corvel::ui::Main(argc, argv); }
