// The reference of sayloom_start_window_bench: a program that takes its document as its argument
// and zeroes it in the first statement of main, then waits to be killed.
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1) memset(argv[1], 0, strlen(argv[1]));
    for (;;) pause();
}
