// Must not compile: the log functions refuse wide-character pointers, which a
// narrow stream would print as an address. Compiled by the test
// LogAt.RefusesWideCharacterPointers, which expects the refusal's message.
#include "common/Log.h"

void logsWideText() {
    const wchar_t* device = L"Headset Microphone";
    tessun::common::logInfo("Selected audio device: ", device);
}
