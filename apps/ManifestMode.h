// The one-shot manifest modes: register or remove the program's SteamVR
// application manifest, then end the process.
#pragma once

#include "apps/CommandLine.h"

namespace tessun::apps {

// Connects to the VR runtime as a utility application and registers the
// manifest (when `flags.registerVrManifest`; it wins) or removes it. Returns the
// process exit code: 0 when the registrar reports success, 1 when the runtime
// cannot be reached or the registrar fails.
int runManifestMode(const CommandLineFlags& flags);

} // namespace tessun::apps
