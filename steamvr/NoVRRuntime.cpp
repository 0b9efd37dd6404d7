// The VR runtime backend of a build without a VR runtime: no runtime is
// installed, so the VR input reports that and the registrar's calls fail.
#include "steamvr/VRRuntime.h"

namespace tessun::vrruntime {

bool isRuntimeInstalled() {
    return false;
}

bool isHmdPresent() {
    return false;
}

ISystem* init(ApplicationType, InitError& error) {
    error = InitError::RuntimeNotInstalled;
    return nullptr;
}

void shutdown() {}

IApplications* applications() {
    return nullptr;
}

} // namespace tessun::vrruntime
