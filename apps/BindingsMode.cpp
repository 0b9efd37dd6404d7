#include "apps/BindingsMode.h"

#include <filesystem>

#include "common/Log.h"
#include "steamvr/BindingsPatcher.h"

namespace tessun::apps {

void appLogSink(const char* message) {
    common::logInfo(message);
}

int runBindingsMode(const CommandLineFlags& flags) {
    const steamvr::PatchLogSink sink = appLogSink;
    const std::filesystem::path configDir = steamvr::resolveSteamVRConfigDir(sink);
    if (configDir.empty()) {
        common::logError("Could not resolve SteamVR config dir from openvrpaths.vrpath");
        return 1;
    }
    bool ok = false;
    if (flags.patchBindings) {
        ok = steamvr::patchGenericHmdBindings(configDir, sink) &&
             steamvr::writeHmdBindingFiles(configDir, steamvr::kHmdControllerType, sink);
    } else {
        ok = steamvr::unpatchAllBindings(sink);
    }
    return ok ? 0 : 1;
}

} // namespace tessun::apps
