/*
 * Passes the command line to server::Main, whose result becomes the exit status.
 */
#include "server/server.h"

int main(int argc, char** argv) { return corvel::server::Main(argc, argv); }
