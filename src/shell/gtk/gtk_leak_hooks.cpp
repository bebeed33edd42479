// Compiled into every program that links the GTK backend (an interface source
// of the library), because the sanitizer runtime finds its hooks only among a
// program's own symbols, and the desktop program keeps its libraries' symbols
// hidden.

#if defined(__SANITIZE_ADDRESS__)
// Font, text and JavaScript engine caches and the accessibility bridge's bus
// connection live for the whole process and are reported as leaks at exit.
// Only libraries that never call back into our code are listed, so a leak of
// our own code is still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n";
}
#endif
