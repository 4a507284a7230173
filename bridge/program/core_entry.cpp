// The core library's entry, which the launcher (main.cpp) calls once it has taken the start
// document off the command line.
#include "program/bridge_main.h"

extern "C" __attribute__((visibility("default"))) int SayloomRunBridge(int argc, char** argv) {
    return ASR::RunBridge(argc, argv);
}
