// The main of the benchmarks that need no application of their own.
#include "run.h"

int main(int argc, char** argv) { return corvel::bench::RunBenchmarks(&argc, argv); }
