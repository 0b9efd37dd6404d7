#pragma once

// What the driver client sets on each socket it opens, before the connect.

#include <cstdint>

namespace tessun::steamvr {

// The system's socket control call (WSAIoctl with an input buffer and no
// output buffer): 0 when the system took the setting, else its Winsock error
// number.
using SocketControlCall = int (*)(std::uintptr_t socket, std::uint32_t code, const void* input,
                                  std::uint32_t inputSize);

// Puts `call` in place of the system's call (a test records what reaches it);
// null puts the system's back. The next refusal is logged again. Not to be
// changed while requests run.
void setSocketControlCall(SocketControlCall call);

// Makes a connection that the peer refuses fail at once. Windows otherwise
// sends its SYN again after the peer's reset and fails the connect only after
// about 2 s, on the loopback host too, so that every driver port without a
// listener would cost a request its whole connection timeout. This is
// SIO_TCP_INITIAL_RTO with no SYN retransmissions (the round trip left to the
// system). Best effort: a system that refuses it (one older than Windows 8,
// or Wine) keeps its own retries; the first refusal is logged at DEBUG.
void setRefusalFailsAtOnce(std::uintptr_t socket);

} // namespace tessun::steamvr
