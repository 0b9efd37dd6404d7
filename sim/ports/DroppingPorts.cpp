#include "sim/ports/DroppingPorts.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace tessun::sim {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(INVALID_SOCKET == ~std::uintptr_t{0});

// A connection of our own that has not opened within this long was dropped:
// the queue is full. On the loopback host an accepted one opens at once.
constexpr std::chrono::milliseconds kSettle(300);
// Connections that the shortest queue may take before it is full (one on
// Linux); more means the system did not give the listener a short queue.
constexpr int kMostFillers = 16;

std::string errorText(const std::string& what, int port) {
    return what + " on port " + std::to_string(port) + " (error " + std::to_string(WSAGetLastError()) + ")";
}

bool loopbackAddress(const std::string& host, int port, sockaddr_in& address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

void setError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

} // namespace

DroppingPorts::DroppingPorts() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

DroppingPorts::~DroppingPorts() {
    for (const Port& port : ports_) {
        for (const std::uintptr_t filler : port.fillers) {
            ::closesocket(static_cast<SOCKET>(filler));
        }
        ::closesocket(static_cast<SOCKET>(port.listener));
    }
    if (started_) {
        WSACleanup();
    }
}

bool DroppingPorts::open(const std::string& host, int first, int last, std::string* error) {
    if (!started_) {
        setError(error, "Winsock did not start");
        return false;
    }
    for (int number = first; number <= last; ++number) {
        sockaddr_in address;
        if (!loopbackAddress(host, number, address)) {
            setError(error, "not an IPv4 address: " + host);
            return false;
        }
        const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET) {
            setError(error, errorText("no socket", number));
            return false;
        }
        // The shortest queue: the system drops SYNs once it holds one connection.
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 0) != 0) {
            setError(error, errorText("cannot listen", number));
            ::closesocket(listener);
            return false;
        }
        Port port;
        port.number = number;
        port.listener = static_cast<std::uintptr_t>(listener);
        ports_.push_back(std::move(port));
    }
    return fill(host, error);
}

// Rounds of one connection attempt on every port not yet full, all at once:
// an attempt that opens waits in its port's queue for good, one that does not
// open within kSettle shows the queue full.
bool DroppingPorts::fill(const std::string& host, std::string* error) {
    for (int round = 0; round <= kMostFillers; ++round) {
        struct Attempt {
            Port* port;
            SOCKET socket;
        };
        std::vector<Attempt> pending;
        for (Port& port : ports_) {
            if (port.full) {
                continue;
            }
            if (round == kMostFillers) {
                setError(error, "the queue never filled on port " + std::to_string(port.number));
                return false;
            }
            sockaddr_in address;
            loopbackAddress(host, port.number, address);
            const SOCKET attempt = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonBlocking = 1;
            if (attempt == INVALID_SOCKET || ::ioctlsocket(attempt, FIONBIO, &nonBlocking) != 0) {
                setError(error, errorText("no connecting socket", port.number));
                if (attempt != INVALID_SOCKET) {
                    ::closesocket(attempt);
                }
                return false;
            }
            if (::connect(attempt, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                WSAGetLastError() != WSAEWOULDBLOCK) {
                setError(error, errorText("own connection refused", port.number));
                ::closesocket(attempt);
                return false;
            }
            pending.push_back({&port, attempt});
        }
        if (pending.empty()) {
            return true;
        }

        const auto deadline = Clock::now() + kSettle;
        while (!pending.empty() && Clock::now() < deadline) {
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            for (const Attempt& attempt : pending) {
                FD_SET(attempt.socket, &writable);
                FD_SET(attempt.socket, &failed);
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            timeval wait{};
            wait.tv_sec = static_cast<long>(left.count() / 1000000);
            wait.tv_usec = static_cast<long>(left.count() % 1000000);
            if (::select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) {
                setError(error, errorText("select failed", pending.front().port->number));
                for (const Attempt& attempt : pending) {
                    ::closesocket(attempt.socket);
                }
                return false;
            }
            for (auto it = pending.begin(); it != pending.end();) {
                if (FD_ISSET(it->socket, &failed)) {
                    setError(error, "own connection failed on port " + std::to_string(it->port->number));
                    for (const Attempt& attempt : pending) {
                        ::closesocket(attempt.socket);
                    }
                    return false;
                }
                if (FD_ISSET(it->socket, &writable)) {
                    it->port->fillers.push_back(static_cast<std::uintptr_t>(it->socket));
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Still opening at the deadline: the port's queue is full.
        for (const Attempt& attempt : pending) {
            attempt.port->full = true;
            ::closesocket(attempt.socket);
        }
    }
    return true;
}

} // namespace tessun::sim
