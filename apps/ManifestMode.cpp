#include "apps/ManifestMode.h"

#include "common/Log.h"
#include "steamvr/VRRuntime.h"
#include "steamvr/ManifestRegistrar.h"

#include <string>

namespace tessun::apps {

int runManifestMode(const CommandLineFlags& flags) {
    vrruntime::InitError initErr = vrruntime::InitError::None;
    std::string detail;
    vrruntime::init(vrruntime::ApplicationType::Utility, initErr, &detail);
    if (initErr != vrruntime::InitError::None) {
        common::logError("CLI VR_Init(Utility) failed: ", vrruntime::initErrorDescription(initErr),
                         detail.empty() ? "" : " (" + detail + ")");
        return 1;
    }
    auto registrar = steamvr::createManifestRegistrar();
    const steamvr::ManifestResult result =
        flags.registerVrManifest ? registrar->registerManifest() : registrar->unregisterManifest();
    vrruntime::shutdown();
    registrar.reset();
    return result == steamvr::ManifestResult::Ok ? 0 : 1;
}

} // namespace tessun::apps
