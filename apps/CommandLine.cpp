#include "apps/CommandLine.h"

#include <cwchar>

namespace tessun::apps {

CommandLineFlags parseCommandLine(int argc, const wchar_t* const* argv) {
    CommandLineFlags flags;
    if (argv == nullptr) {
        return flags;
    }
    const struct {
        const wchar_t* text;
        bool CommandLineFlags::*field;
    } options[] = {
        {L"--register-vrmanifest", &CommandLineFlags::registerVrManifest},
        {L"--unregister-vrmanifest", &CommandLineFlags::unregisterVrManifest},
        {L"--minimized", &CommandLineFlags::minimized},
        {L"--patch-bindings", &CommandLineFlags::patchBindings},
        {L"--unpatch-bindings", &CommandLineFlags::unpatchBindings},
    };
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        for (const auto& option : options) {
            if (std::wcscmp(argv[i], option.text) == 0) {
                flags.*option.field = true;
            }
        }
    }
    return flags;
}

} // namespace tessun::apps
