#include "steamvr/SocketControl.h"

#include <winsock2.h>

#include <mstcpip.h>

#include <atomic>

#include "common/Log.h"

// Older MinGW headers lack the initial retransmission control; its code and
// its input as Windows defines them (mstcpip.h, Windows 8 and later).
#ifndef SIO_TCP_INITIAL_RTO
#define SIO_TCP_INITIAL_RTO _WSAIOW(IOC_VENDOR, 17)
#endif
#ifndef TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS
#define TCP_INITIAL_RTO_UNSPECIFIED_RTT ((USHORT)-1)
#define TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS ((UCHAR)-2)
typedef struct _TCP_INITIAL_RTO_PARAMETERS {
    USHORT Rtt;
    UCHAR MaxSynRetransmissions;
} TCP_INITIAL_RTO_PARAMETERS, *PTCP_INITIAL_RTO_PARAMETERS;
#endif

namespace tessun::steamvr {

namespace {

int systemSocketControl(std::uintptr_t socket, std::uint32_t code, const void* input,
                        std::uint32_t inputSize) {
    DWORD returned = 0;
    // WSAIoctl only reads its input buffer.
    if (WSAIoctl(static_cast<SOCKET>(socket), code, const_cast<void*>(input), inputSize, nullptr, 0,
                 &returned, nullptr, nullptr) == 0) {
        return 0;
    }
    const int error = WSAGetLastError();
    return error != 0 ? error : SOCKET_ERROR;
}

std::atomic<SocketControlCall> gSocketControl{systemSocketControl};
// A refusal has been logged since the call was last set.
std::atomic<bool> gRefusalLogged{false};

} // namespace

void setSocketControlCall(SocketControlCall call) {
    gSocketControl = call != nullptr ? call : systemSocketControl;
    gRefusalLogged = false;
}

void setRefusalFailsAtOnce(std::uintptr_t socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    const int error = gSocketControl.load()(socket, SIO_TCP_INITIAL_RTO, &parameters,
                                            static_cast<std::uint32_t>(sizeof(parameters)));
    if (error != 0 && !gRefusalLogged.exchange(true)) {
        common::logDebug("Refused connections wait for the system's retries: SIO_TCP_INITIAL_RTO not taken (",
                         error, ")");
    }
}

} // namespace tessun::steamvr
