// Sayloom: the start document is the only argument; the program's run is in sayloom_core.
#include "app/bridge_main.h"

int main(int argc, char** argv) { return ASR::RunBridge(argc, argv); }
