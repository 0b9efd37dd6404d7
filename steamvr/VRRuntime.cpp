#include "steamvr/VRRuntime.h"

namespace tessun::vrruntime {

const char* initErrorDescription(InitError error) {
    switch (error) {
    case InitError::None:
        return "No error";
    case InitError::RuntimeNotInstalled:
        return "The VR runtime is not installed";
    case InitError::RuntimeNotRunning:
        return "The VR runtime is not running";
    case InitError::ConnectionRefused:
        return "The VR runtime refused the connection";
    case InitError::HeadsetNotFound:
        return "No headset was found";
    case InitError::Timeout:
        return "The VR runtime did not answer in time";
    }
    return "Unknown VR runtime error";
}

const char* vrApplicationErrorName(ApplicationError error) {
    switch (error) {
    case 0:
        return "VRApplicationError_None";
    case 100:
        return "VRApplicationError_AppKeyAlreadyExists";
    case 101:
        return "VRApplicationError_NoManifest";
    case 102:
        return "VRApplicationError_NoApplication";
    case 103:
        return "VRApplicationError_InvalidIndex";
    case 104:
        return "VRApplicationError_UnknownApplication";
    case 105:
        return "VRApplicationError_IPCFailed";
    case 106:
        return "VRApplicationError_ApplicationAlreadyRunning";
    case 107:
        return "VRApplicationError_InvalidManifest";
    case 108:
        return "VRApplicationError_InvalidApplication";
    case 109:
        return "VRApplicationError_LaunchFailed";
    case 110:
        return "VRApplicationError_ApplicationAlreadyStarting";
    case 111:
        return "VRApplicationError_LaunchInProgress";
    case 112:
        return "VRApplicationError_OldApplicationQuitting";
    case 113:
        return "VRApplicationError_TransitionAborted";
    case 114:
        return "VRApplicationError_IsTemplate";
    case 115:
        return "VRApplicationError_SteamVRIsExiting";
    case 200:
        return "VRApplicationError_BufferTooSmall";
    case 201:
        return "VRApplicationError_PropertyNotSet";
    case 202:
        return "VRApplicationError_UnknownProperty";
    case 203:
        return "VRApplicationError_InvalidParameter";
    default:
        return "VRApplicationError_Unknown";
    }
}

} // namespace tessun::vrruntime
