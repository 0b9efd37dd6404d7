#include "steamvr/VRRuntime.h"

namespace tessun::vrruntime {

std::string ownInitErrorDescription(InitError error) {
    const auto number = static_cast<std::int32_t>(error);
    const char* text = nullptr;
    switch (error) {
    case InitError::None:
        text = "No error";
        break;
    case InitError::InstallationNotFound:
        text = "SteamVR's installation folder was not found";
        break;
    case InitError::InstallationCorrupt:
        text = "SteamVR's installation is incomplete: its bin folder is missing";
        break;
    case InitError::VRClientDLLNotFound:
        text = "SteamVR's client library vrclient_x64.dll could not be loaded";
        break;
    case InitError::FileNotFound:
        text = "A file SteamVR needs was not found";
        break;
    case InitError::FactoryNotFound:
        text = "SteamVR's client library has no VRClientCoreFactory entry point";
        break;
    case InitError::InterfaceNotFound:
        text = "SteamVR does not offer an interface this program needs";
        break;
    case InitError::InvalidInterface:
        text = "SteamVR offered an invalid interface";
        break;
    case InitError::UserConfigDirectoryInvalid:
        text = "SteamVR's user configuration folder is not usable";
        break;
    case InitError::HmdNotFound:
        text = "No headset was found";
        break;
    case InitError::NotInitialized:
        text = "OpenVR is not initialised";
        break;
    case InitError::PathRegistryNotFound:
        text = "openvrpaths.vrpath, which names SteamVR's folder, is missing or names no usable folder";
        break;
    case InitError::NoServerForBackgroundApp:
        text = "SteamVR is not running: no server for a background application";
        break;
    case InitError::IPC_ServerInitFailed:
        text = "SteamVR's server could not be started";
        break;
    case InitError::IPC_ConnectFailed:
        text = "Could not connect to SteamVR's server";
        break;
    case InitError::IPC_SharedStateInitFailed:
        text = "SteamVR's shared state could not be set up";
        break;
    case InitError::IPC_CompositorInitFailed:
        text = "SteamVR's compositor could not be set up";
        break;
    case InitError::IPC_MutexInitFailed:
        text = "SteamVR's connection lock could not be created";
        break;
    case InitError::IPC_Failed:
        text = "Communication with SteamVR failed";
        break;
    case InitError::IPC_CompositorConnectFailed:
        text = "Could not connect to SteamVR's compositor";
        break;
    case InitError::IPC_CompositorInvalidConnectResponse:
        text = "SteamVR's compositor answered the connection wrongly";
        break;
    case InitError::IPC_ConnectFailedAfterMultipleAttempts:
        text = "Could not connect to SteamVR's server after several attempts";
        break;
    case InitError::IPC_ConnectFailedAfterTargetExited:
        text = "SteamVR's server exited while this program connected";
        break;
    }
    if (text == nullptr) {
        return "OpenVR initialisation error " + std::to_string(number);
    }
    return std::string(text) + " (" + std::to_string(number) + ")";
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
