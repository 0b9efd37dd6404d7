#include "apps/MainLoop.h"

#include "apps/TessunApp.h"

namespace tessun::apps {

void runMainLoop(TessunApp& app, const float clearColor[4]) {
    auto drain = [&app] {
        if (!drainMessages()) {
            app.running = false;
        }
    };
    PassPacer pacer([] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::milliseconds rest) {
                        return MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(rest.count()),
                                                           QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0;
                    },
                    drain);
    FrameRenderer frames(app);

    while (app.running) {
        pacer.beginPass();
        drain();
        if (!app.running) {
            break;
        }
        if (app.vrInput && app.vrInput->isInitialized()) {
            app.vrInput->pollEvents();
        }
        app.reconnectCheck();
        app.pollDriverHealth();
        app.watchCapture();
        if (app.hidden) {
            Sleep(static_cast<DWORD>(kHiddenPassSleep.count()));
            continue;
        }
        frames.render(clearColor);
        pacer.waitRest([&app] { return !app.running || app.hidden; });
    }
}

} // namespace tessun::apps
