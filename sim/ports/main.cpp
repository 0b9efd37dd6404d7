// tessun_dropping_ports: loopback ports that drop every connection attempt,
// as Windows' ports without a listener behave toward a client (see
// DroppingPorts.h), until the program is ended.
//
//   tessun_dropping_ports FIRST [LAST]     (ports FIRST to LAST, on 127.0.0.1)
//
// Prints "dropping connection attempts on 127.0.0.1:FIRST-LAST" once the ports
// drop them. Exit codes: 1 the ports could not be had, 2 bad command line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "sim/ports/DroppingPorts.h"

namespace {

bool readPort(const wchar_t* text, int& port) {
    wchar_t* end = nullptr;
    const long value = std::wcstol(text, &end, 10);
    if (end == text || *end != L'\0' || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    int first = 0;
    int last = 0;
    if (argc < 2 || argc > 3 || !readPort(argv[1], first) || (argc == 3 && !readPort(argv[2], last))) {
        std::fprintf(stderr, "usage: tessun_dropping_ports FIRST [LAST]\n");
        return 2;
    }
    if (argc == 2) {
        last = first;
    }
    if (last < first) {
        std::fprintf(stderr, "tessun_dropping_ports: LAST is below FIRST\n");
        return 2;
    }
    tessun::sim::DroppingPorts ports;
    std::string error;
    if (!ports.open("127.0.0.1", first, last, &error)) {
        std::fprintf(stderr, "tessun_dropping_ports: %s\n", error.c_str());
        return 1;
    }
    std::printf("dropping connection attempts on 127.0.0.1:%d-%d\n", first, last);
    std::fflush(stdout);
    for (;;) {
        Sleep(INFINITE);
    }
}
