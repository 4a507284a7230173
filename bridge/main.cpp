// Sayloom: the start document is the only argument; the program's run is in sayloom_core.
#include "program/bridge_main.h"

int main(int argc, char** argv) { return ASR::RunBridge(argc, argv); }
