// A loopback port that takes connections and never answers them: a driver
// that hangs. Connections complete in the listen backlog, so a client's
// connect succeeds, but no request is ever read and no byte comes back.
#pragma once

#include <cstdint>
#include <string>

namespace tessun::sim {

class SilentListener {
public:
    SilentListener();
    // Closes the port; the connections waiting in its backlog are reset.
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Binds `host`:`port` and listens; false when the port cannot be had.
    bool listen(const std::string& host, int port);
    bool listening() const { return socket_ != kNoSocket; }

private:
    static constexpr std::uintptr_t kNoSocket = ~std::uintptr_t{0}; // INVALID_SOCKET
    std::uintptr_t socket_ = kNoSocket;
    bool started_ = false; // Winsock started by this object
};

} // namespace tessun::sim
