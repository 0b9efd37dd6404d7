// The setting that every socket of the driver client gets before its connect,
// so that Windows fails a refused loopback connection at once instead of
// sending its SYN again for about 2 s: recorded through the client's seam
// over the system's socket control call.
#include "tests/driver/DriverTestSupport.h"

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Logger.h"
#include "core/AppConfig.h"
#include "steamvr/DriverApi.h"
#include "steamvr/SocketControl.h"
#include "tests/support/LogCapture.h"

namespace tessun::test {
namespace {

// SIO_TCP_INITIAL_RTO as Windows defines it: _WSAIOW(IOC_VENDOR, 17).
constexpr std::uint32_t kInitialRtoCode = 0x80000000u | 0x18000000u | 17u;
// TCP_INITIAL_RTO_PARAMETERS { USHORT Rtt; UCHAR MaxSynRetransmissions; }: 4 bytes.
constexpr std::uint32_t kParametersSize = 4;
constexpr std::uint16_t kUnspecifiedRtt = 0xffff;    // TCP_INITIAL_RTO_UNSPECIFIED_RTT
constexpr std::uint8_t kNoSynRetransmissions = 0xfe; // TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS
constexpr int kRefused = 10045;                      // WSAEOPNOTSUPP

struct ControlCall {
    std::uint32_t code = 0;
    std::uint32_t size = 0;
    std::uint16_t rtt = 0;
    std::uint8_t maxSynRetransmissions = 0;
    bool streamSocket = false;
    bool connectedAlready = false;
};

std::mutex gMutex;
std::vector<ControlCall> gCalls;
int gAnswer = 0;

int recordCall(std::uintptr_t socket, std::uint32_t code, const void* input, std::uint32_t size) {
    ControlCall call;
    call.code = code;
    call.size = size;
    if (size >= 3) {
        const auto* bytes = static_cast<const unsigned char*>(input);
        call.rtt = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
        call.maxSynRetransmissions = bytes[2];
    }
    int type = 0;
    int typeSize = sizeof(type);
    call.streamSocket = getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_TYPE,
                                   reinterpret_cast<char*>(&type), &typeSize) == 0 &&
                        type == SOCK_STREAM;
    sockaddr_storage peer{};
    int peerSize = sizeof(peer);
    call.connectedAlready =
        getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(call);
    return gAnswer;
}

// Records every socket control call of the client, answering each with `answer`.
class RecordedSocketControl {
public:
    explicit RecordedSocketControl(int answer = 0) {
        std::lock_guard<std::mutex> lock(gMutex);
        gCalls.clear();
        gAnswer = answer;
        steamvr::setSocketControlCall(recordCall);
    }
    ~RecordedSocketControl() { steamvr::setSocketControlCall(nullptr); }
    RecordedSocketControl(const RecordedSocketControl&) = delete;
    RecordedSocketControl& operator=(const RecordedSocketControl&) = delete;

    std::vector<ControlCall> take() {
        std::lock_guard<std::mutex> lock(gMutex);
        std::vector<ControlCall> calls;
        calls.swap(gCalls);
        return calls;
    }
};

// Each call was the initial retransmission setting with no SYN retransmission,
// on an open stream socket that had not connected yet. (The system hands out
// the handle of a closed socket again, so sockets opened one after another
// may share a handle.)
void expectFailFastSetting(const std::vector<ControlCall>& calls) {
    for (const ControlCall& call : calls) {
        EXPECT_EQ(call.code, kInitialRtoCode);
        EXPECT_EQ(call.size, kParametersSize);
        EXPECT_EQ(call.rtt, kUnspecifiedRtt);
        EXPECT_EQ(call.maxSynRetransmissions, kNoSynRetransmissions);
        EXPECT_TRUE(call.streamSocket);
        EXPECT_FALSE(call.connectedAlready) << "set after the connect";
    }
}

using Operation = std::function<void(steamvr::IDriverApi&)>;

struct OperationCase {
    const char* request;
    Operation run;
};

const OperationCase kOperations[] = {
    {"POST /button", [](auto& a) { a.tap(); }},
    {"GET /health (detection)", [](auto& a) { a.isDetectionActive(); }},
    {"GET /status", [](auto& a) { a.getStatus(); }},
    {"GET /health", [](auto& a) { a.getHealth(); }},
    {"GET /state", [](auto& a) { a.getState(); }},
    {"GET /settings", [](auto& a) { a.getSettings(); }},
    {"GET /devices", [](auto& a) { a.getDevices(); }},
    {"GET /telemetry/level", [](auto& a) { a.getTelemetryLevel(); }},
    {"GET /training/progress", [](auto& a) { a.getTrainingProgress(); }},
    {"PUT /settings", [](auto& a) { a.putSettings(core::AppConfig{}); }},
    {"POST /state/clear-error", [](auto& a) { a.clearError(); }},
    {"POST /training/start", [](auto& a) { a.startTraining(); }},
    {"POST /training/recompute", [](auto& a) { a.recomputeThresholds(0.5f); }},
    {"POST /training/finalize", [](auto& a) { a.finalizeTraining(true, std::nullopt, std::nullopt); }},
    {"POST /training/cancel", [](auto& a) { a.cancelTraining(); }},
};

TEST(DriverSocketControl, EveryRequestsSocketFailsARefusalAtOnce) {
    auto driver = startSimDriver(kFirstPort);
    RecordedSocketControl recorded;
    for (const OperationCase& c : kOperations) {
        SCOPED_TRACE(c.request);
        auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kLastPort);
        ASSERT_TRUE(connectWithRetry(*api));
        recorded.take();

        c.run(*api);
        const std::vector<ControlCall> calls = recorded.take();
        EXPECT_EQ(calls.size(), 1u) << "the request's one socket";
        expectFailFastSetting(calls);
    }
}

// The probe's sockets get it too, those of the ports that refuse included:
// on Windows they are the ones that would wait.
TEST(DriverSocketControl, EveryPortTheProbeTriesGetsIt) {
    const struct {
        const char* name;
        int driverOffset; // from kFirstPort; -1 for no driver
        std::size_t sockets;
    } cases[] = {
        {"the driver on the third port", 2, 3},
        {"no driver", -1, static_cast<std::size_t>(kLastPort - kFirstPort + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::SimDriver> driver;
        if (c.driverOffset >= 0) {
            driver = startSimDriver(kFirstPort + c.driverOffset);
        }
        RecordedSocketControl recorded;
        auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kLastPort);
        const steamvr::ConnectResult result = api->connect();
        const std::vector<ControlCall> calls = recorded.take();
        if (c.driverOffset >= 0 && result != steamvr::ConnectResult::Connected) {
            continue; // a busy machine missed the probe's 100 ms; nothing to count
        }
        EXPECT_EQ(calls.size(), c.sockets);
        expectFailFastSetting(calls);
    }
}

// A system that refuses the setting (older Windows, Wine) keeps its own
// retries: the requests still go, and the refusal is one DEBUG line, however
// many sockets meet it.
TEST(DriverSocketControl, ARefusedSettingIsNoError) {
    auto driver = startSimDriver(kFirstPort);
    LogCapture log;
    RecordedSocketControl recorded(kRefused);
    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    EXPECT_TRUE(api->tap());
    EXPECT_TRUE(readWithRetry([&] { return api->getState(); }));
    EXPECT_EQ(api->putSettings(core::AppConfig{}).status, steamvr::RequestStatus::Ok);
    EXPECT_GE(recorded.take().size(), 4u);

    std::vector<std::string> refusals;
    for (const LogRecord& record : log.records()) {
        if (record.message.find("SIO_TCP_INITIAL_RTO") != std::string::npos) {
            EXPECT_EQ(record.level, common::LogLevel::Debug) << record.message;
            refusals.push_back(record.message);
        }
    }
    EXPECT_EQ(refusals, std::vector<std::string>{
                            "Refused connections wait for the system's retries: SIO_TCP_INITIAL_RTO not "
                            "taken (10045)"});
}

} // namespace
} // namespace tessun::test
