// A library named like SteamVR's client library that exports no
// VRClientCoreFactory: what OpenVR's loader meets in a damaged or foreign
// installation.

#include <windows.h>

extern "C" __declspec(dllexport) int TessunStandInWithoutFactory() {
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
