// Loopback ports that drop every connection attempt, so that a client's
// connect waits out its timeout, as it does on Windows toward a port without
// a listener: Windows answers the peer's reset by sending its SYN again, and
// fails the connect only after about 2 s, on 127.0.0.1 too. Linux (and so
// Wine) refuses such a connection at once; these ports give the tests and the
// benchmarks Windows' behaviour back.
//
// Each port is a listener whose accept queue is full: it listens with the
// shortest queue the system allows, connections of its own fill the queue,
// and nothing ever accepts them, so the system drops every further SYN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessun::sim {

class DroppingPorts {
public:
    DroppingPorts();
    // Closes the ports and the connections that fill them.
    ~DroppingPorts();
    DroppingPorts(const DroppingPorts&) = delete;
    DroppingPorts& operator=(const DroppingPorts&) = delete;

    // Makes `host`:`first` to `host`:`last` drop connection attempts. False,
    // with `error` set, when a port cannot be had or its queue never filled
    // (the ports opened so far stay open until the object goes).
    bool open(const std::string& host, int first, int last, std::string* error = nullptr);

private:
    struct Port {
        int number = 0;
        std::uintptr_t listener = ~std::uintptr_t{0};
        std::vector<std::uintptr_t> fillers; // connected, waiting in the queue
        bool full = false;
    };
    bool fill(const std::string& host, std::string* error);

    std::vector<Port> ports_;
    bool started_ = false; // Winsock started by this object
};

} // namespace tessun::sim
