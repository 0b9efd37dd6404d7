// A loopback HTTP server that answers like the driver until told to
// misbehave: it then dribbles its answers a byte at a time, sends bodies
// larger than the client reads, or stalls after the headers. Every connection
// is served on a thread of its own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessun::test {

class MisbehavingServer {
public:
    enum class Mode {
        Driver,            // GET /health: the driver's health; anything else: 200 "{}"
        DribbleAll,        // the whole answer, status line first, one byte every 20 ms
        DribbleBody,       // status line and headers at once, then the body one byte every 20 ms
        OversizedLength,   // 200 with a Content-Length of 70000 and that many bytes
        OversizedStream,   // 200 without a length, then bytes until the client goes
        StallAfterHeaders, // status line and headers (Content-Length 100), then nothing
        FixedBody,         // 200 with `body` (Content-Length set)
        HoldHealth,        // GET /health: status line and headers, then nothing; anything else:
                           // the connection closed without an answer
    };

    explicit MisbehavingServer(int port) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool listening =
            listener_ != INVALID_SOCKET &&
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener_, 64) == 0;
        EXPECT_TRUE(listening) << "port " << port;
        if (listening) {
            acceptor_ = std::thread([this] { acceptLoop(); });
        }
    }

    ~MisbehavingServer() {
        stopping_ = true;
        if (listener_ != INVALID_SOCKET) {
            ::closesocket(listener_); // ends the accept loop
        }
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const SOCKET s : open_) {
                ::shutdown(s, SD_BOTH);
            }
        }
        for (std::thread& t : handlers_) {
            t.join();
        }
        WSACleanup();
    }

    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    void setMode(Mode mode, std::string body = std::string()) {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
        body_ = std::move(body);
    }

    // Requests whose request line has been read, by "METHOD /path".
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                return;
            }
            BOOL noDelay = TRUE;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                         sizeof noDelay);
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(client);
            handlers_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(SOCKET client) {
        const std::string line = readRequest(client);
        Mode mode;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(line);
            mode = mode_;
            body = body_;
        }
        const std::string health =
            R"({"driver_audio_enabled":true,"driver_detection_active":false,"driver_training_active":false})";
        const auto answer = [](const std::string& content) {
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
        };
        const std::string padding = R"({"pad":")" + std::string(400, 'x') + R"("})";
        switch (mode) {
        case Mode::Driver:
            sendAll(client, answer(line == "GET /health" ? health : "{}"));
            break;
        case Mode::DribbleAll:
            dribble(client, answer(padding));
            break;
        case Mode::DribbleBody: {
            const std::string whole = answer(padding);
            const std::size_t headersEnd = whole.find("\r\n\r\n") + 4;
            if (sendAll(client, whole.substr(0, headersEnd))) {
                dribble(client, whole.substr(headersEnd));
            }
            break;
        }
        case Mode::OversizedLength:
            sendAll(client, answer(std::string(70000, ' ')));
            break;
        case Mode::OversizedStream: {
            if (!sendAll(client,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
                break;
            }
            const std::string chunk(16384, ' ');
            while (!stopping_ && sendAll(client, chunk)) {
            }
            break;
        }
        case Mode::StallAfterHeaders:
            stallAfterHeaders(client);
            break;
        case Mode::FixedBody:
            sendAll(client, answer(body));
            break;
        case Mode::HoldHealth:
            if (line == "GET /health") {
                stallAfterHeaders(client);
            }
            break;
        }
        // Let the client read the last bytes before the connection goes.
        ::shutdown(client, SD_SEND);
        waitUntilClosed(client);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (*it == client) {
                open_.erase(it);
                break;
            }
        }
        ::closesocket(client);
    }

    // Reads the request's head and body; returns "METHOD /path".
    static std::string readRequest(SOCKET client) {
        std::string received;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return std::string();
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        const std::size_t header = received.find("Content-Length: ");
        if (header != std::string::npos && header < headEnd) {
            length = std::stoul(received.substr(header + 16));
        }
        while (received.size() < headEnd + 4 + length) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t firstSpace = received.find(' ');
        const std::size_t secondSpace = received.find(' ', firstSpace + 1);
        return received.substr(0, secondSpace);
    }

    bool sendAll(SOCKET client, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const int n = ::send(client, data.data() + sent, static_cast<int>(data.size() - sent), 0);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The status line and headers of a 100-byte answer, then nothing until
    // the client gives up.
    void stallAfterHeaders(SOCKET client) {
        if (sendAll(client,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")) {
            waitUntilClosed(client);
        }
    }

    // One byte at a time until all is sent or the client has gone.
    void dribble(SOCKET client, const std::string& data) {
        for (const char c : data) {
            if (stopping_ || ::send(client, &c, 1, 0) != 1) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Until the client closes its side (or the server stops).
    static void waitUntilClosed(SOCKET client) {
        char buffer[256];
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<SOCKET> open_;
    std::vector<std::string> requests_;
    Mode mode_ = Mode::Driver;
    std::string body_;
};

} // namespace tessun::test
