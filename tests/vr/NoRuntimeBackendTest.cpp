// The VR input and the manifest registrar over the backend of a build without
// a VR runtime (TESSUN_VR_BACKEND=none): no runtime is installed.
#include "steamvr/ManifestRegistrar.h"
#include "steamvr/VRInput.h"
#include "steamvr/VRRuntime.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace tessun::steamvr {
namespace {

using common::LogLevel;

TEST(NoRuntimeBackend, TheInputFindsNoRuntimeAndStaysDown) {
    test::LogCapture log;
    auto input = createOpenVRInput();
    EXPECT_FALSE(input->isAvailable());
    EXPECT_FALSE(input->initialize());
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
    EXPECT_TRUE(log.contains(LogLevel::Error, "OpenVR runtime is not installed"));
    input->pollEvents();
    input->shutdown();
}

TEST(NoRuntimeBackend, TheRegistrarsCallsFailAsWithoutAConnection) {
    vrruntime::InitError error = vrruntime::InitError::None;
    EXPECT_EQ(vrruntime::init(vrruntime::ApplicationType::Utility, error), nullptr);
    EXPECT_EQ(error, vrruntime::InitError::RuntimeNotInstalled);
    EXPECT_EQ(vrruntime::applications(), nullptr);

    test::LogCapture log;
    auto registrar = createManifestRegistrar();
    EXPECT_EQ(registrar->registerManifest(), ManifestResult::RegisterFailed);
    EXPECT_EQ(registrar->getLastError(), "AddApplicationManifest: VRApplicationError_IPCFailed");
    EXPECT_EQ(registrar->unregisterManifest(), ManifestResult::UnregisterFailed);
    EXPECT_EQ(registrar->getLastError(), "RemoveApplicationManifest: VRApplicationError_IPCFailed");
    vrruntime::shutdown();
}

} // namespace
} // namespace tessun::steamvr
