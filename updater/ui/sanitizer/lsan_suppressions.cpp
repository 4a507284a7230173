// Compiled into every program that links the dialog. Under LeakSanitizer only: the
// system's font configuration and D-Bus libraries keep process-lifetime caches that Qt
// never frees; their blocks are not ours to report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
#endif
