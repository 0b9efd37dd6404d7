// The program's command-line options.
#pragma once

namespace tessun::apps {

// One flag per option; all false unless the option is present.
struct CommandLineFlags {
    bool registerVrManifest = false;   // "--register-vrmanifest"
    bool unregisterVrManifest = false; // "--unregister-vrmanifest"
    bool minimized = false;            // "--minimized"
    bool patchBindings = false;        // "--patch-bindings"
    bool unpatchBindings = false;      // "--unpatch-bindings"
};

// Reads argv[1] to argv[argc - 1] (argv[0] is the program). Each argument is
// compared whole and case-sensitively with the five options; null entries and
// anything else are ignored without a message. A null vector gives all false.
CommandLineFlags parseCommandLine(int argc, const wchar_t* const* argv);

} // namespace tessun::apps
