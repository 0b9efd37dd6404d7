// What the OpenVR client costs, against the stand-in for SteamVR's client
// library installed as SteamVR installs itself: the checks of one reconnect
// attempt while SteamVR is installed but not running (each loads and frees
// the library), a connection made and ended, and the event poll that the main
// loop makes on every pass while connected. Prints its figures:
//   bench_openvr_client [rounds]

#include "steamvr/VRRuntime.h"
#include "tests/support/SteamVRStandIn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <vector>

namespace {

using namespace tessun;
using Clock = std::chrono::steady_clock;

// Runs `step` `rounds` times; prints the median and the 90th percentile.
void measure(const char* what, int rounds, const std::function<void()>& step) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        step();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%-58s median %9.1f us   90th percentile %9.1f us   (%d rounds)\n", what, us[us.size() / 2],
                us[us.size() * 9 / 10], rounds);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10))) : 100;
    test::StandInSettings notRunning;
    notRunning.initError = static_cast<std::int32_t>(vrruntime::InitError::NoServerForBackgroundApp);
    test::SteamVRStandIn steamvr(notRunning);

    measure("VR_IsRuntimeInstalled (reads openvrpaths.vrpath)", rounds,
            [] { vrruntime::isRuntimeInstalled(); });
    measure("VR_IsHmdPresent, not connected (load, ask, free)", rounds, [] { vrruntime::isHmdPresent(); });
    measure("VR_Init, SteamVR not running (load, Init 121, free)", rounds, [] {
        vrruntime::InitError error = vrruntime::InitError::None;
        vrruntime::init(vrruntime::ApplicationType::Background, error);
    });

    steamvr.adjust([](test::StandInSettings& s) { s.initError = 0; });
    measure("VR_Init and VR_Shutdown, SteamVR running", rounds, [] {
        vrruntime::InitError error = vrruntime::InitError::None;
        vrruntime::init(vrruntime::ApplicationType::Background, error);
        vrruntime::shutdown();
    });

    vrruntime::InitError error = vrruntime::InitError::None;
    vrruntime::ISystem* system = vrruntime::init(vrruntime::ApplicationType::Background, error);
    if (system == nullptr) {
        std::printf("cannot connect to the stand-in (error %d)\n", static_cast<int>(error));
        return 1;
    }
    measure("PollNextEvent, connected, no event (the main loop's pass)", rounds * 100, [system] {
        vrruntime::EventRecord record;
        system->pollNextEvent(&record, sizeof record);
    });
    vrruntime::shutdown();
    std::printf("(the stand-in reads its settings file at each call but the poll, and looks for its events "
                "file at each poll; SteamVR's own library does neither)\n");
    return 0;
}
