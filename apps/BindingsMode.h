// The one-shot bindings modes: patch SteamVR's compositor input bindings, or
// take the patch back, then end the process.
#pragma once

#include "apps/CommandLine.h"

namespace tessun::apps {

// The patcher's message sink of these modes: logs each text unchanged at INFO.
void appLogSink(const char* message);

// Patches (when `flags.patchBindings`; it wins) or unpatches. Returns the
// process exit code: 0 when every step succeeded, 1 when SteamVR's
// configuration folder cannot be resolved or a step failed.
int runBindingsMode(const CommandLineFlags& flags);

} // namespace tessun::apps
