#include "sim/driver/SilentListener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessun::sim {

static_assert(INVALID_SOCKET == ~std::uintptr_t{0});

SilentListener::SilentListener() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SilentListener::~SilentListener() {
    if (listening()) {
        ::closesocket(static_cast<SOCKET>(socket_));
    }
    if (started_) {
        WSACleanup();
    }
}

bool SilentListener::listen(const std::string& host, int port) {
    if (listening() || !started_) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // The longest backlog the system allows: every client's attempt is taken
    // in, as a hung process's port takes them, and none is ever accepted.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        ::closesocket(s);
        return false;
    }
    socket_ = static_cast<std::uintptr_t>(s);
    return true;
}

} // namespace tessun::sim
