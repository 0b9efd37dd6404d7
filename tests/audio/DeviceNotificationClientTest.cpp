// The endpoint-notification object, driven the way the system drives it, and
// a capture whose COM set-up failed.
#include <windows.h>

#include <mmdeviceapi.h>
#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DeviceNotificationClient.h"
#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/LogCapture.h"

namespace tessun::audio {
namespace {

using common::LogLevel;
using test::LogCapture;

TEST(DeviceNotificationClient, ReportsEndpointsThatGoAndEndpointsThatCome) {
    std::vector<std::wstring> lost;
    std::vector<std::wstring> available;
    auto* client =
        new DeviceNotificationClient([&lost](const std::wstring& id) { lost.push_back(id); },
                                     [&available](const std::wstring& id) { available.push_back(id); });

    struct StateCase {
        DWORD state;
        bool lost;
        bool available;
    };
    const StateCase cases[] = {
        {DEVICE_STATE_ACTIVE, false, true},
        {DEVICE_STATE_DISABLED, true, false},
        {DEVICE_STATE_NOTPRESENT, true, false}, // a removed USB device
        {DEVICE_STATE_UNPLUGGED, true, false},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.state);
        lost.clear();
        available.clear();
        EXPECT_EQ(client->OnDeviceStateChanged(L"{endpoint-a}", c.state), S_OK);
        EXPECT_EQ(lost, c.lost ? std::vector<std::wstring>{L"{endpoint-a}"} : std::vector<std::wstring>{});
        EXPECT_EQ(available,
                  c.available ? std::vector<std::wstring>{L"{endpoint-a}"} : std::vector<std::wstring>{});
    }

    lost.clear();
    available.clear();
    EXPECT_EQ(client->OnDeviceRemoved(L"{endpoint-b}"), S_OK);
    EXPECT_EQ(lost, std::vector<std::wstring>{L"{endpoint-b}"});
    EXPECT_EQ(client->OnDeviceAdded(L"{endpoint-c}"), S_OK);
    EXPECT_EQ(available, std::vector<std::wstring>{L"{endpoint-c}"});

    lost.clear();
    available.clear();
    PROPERTYKEY key{};
    EXPECT_EQ(client->OnDefaultDeviceChanged(eCapture, eConsole, L"{endpoint-c}"), S_OK);
    EXPECT_EQ(client->OnPropertyValueChanged(L"{endpoint-c}", key), S_OK);
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(available.empty());

    EXPECT_EQ(client->Release(), 0u);
}

TEST(DeviceNotificationClient, WithoutACallbackNothingIsReported) {
    auto* client = new DeviceNotificationClient(DeviceLostCallback{});
    EXPECT_EQ(client->OnDeviceRemoved(L"{endpoint}"), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"{endpoint}", DEVICE_STATE_UNPLUGGED), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"{endpoint}", DEVICE_STATE_ACTIVE), S_OK);
    EXPECT_EQ(client->OnDeviceAdded(L"{endpoint}"), S_OK);
    EXPECT_EQ(client->Release(), 0u);
}

TEST(DeviceNotificationClient, InterfacesAndReferenceCount) {
    // The object's own release tells when it is gone: the callback, which it
    // owns, is destroyed with it.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto* client = new DeviceNotificationClient([alive](const std::wstring&) {});
    alive.reset();

    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(client->QueryInterface(__uuidof(IMMDeviceEnumerator), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(client->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(client));
    IMMNotificationClient* notifications = nullptr;
    ASSERT_EQ(
        client->QueryInterface(__uuidof(IMMNotificationClient), reinterpret_cast<void**>(&notifications)),
        S_OK);
    EXPECT_EQ(notifications, client);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(notifications->Release(), 1u);

    EXPECT_EQ(client->AddRef(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_TRUE(watch.expired()) << "the last release deletes the object";
}

TEST(DeviceNotificationClient, ConcurrentReferencesBalance) {
    auto* client = new DeviceNotificationClient(DeviceLostCallback{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([client] {
            for (int i = 0; i < 10000; ++i) {
                client->AddRef();
                client->Release();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(client->Release(), 0u);
}

// A thread already in the single-threaded apartment (code loaded into the
// process joined it first) cannot join the multithreaded one. COM is usable
// there all the same: the capture goes on in it, and leaves it as it found it.
TEST(WASAPIAudioCaptureInASingleThreadedApartment, GoesOnInItAndLeavesItAsItWas) {
    LogCapture logs;
    std::thread owner([&logs] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        {
            WASAPIAudioCapture capture;
            EXPECT_TRUE(logs.records().empty()) << "nothing went wrong";
            EXPECT_NE(capture.endpointNotifications(), nullptr) << "registered for the system's notices";
            const std::vector<AudioDeviceInfo> devices = capture.enumerateDevices();
            EXPECT_FALSE(devices.empty()) << "the machine's endpoints are listed";
            EXPECT_FALSE(capture.selectDevice(L"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"));
            EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to get device: -"), 1u)
                << "asked the system, which does not know that endpoint";
        }
        // The capture balanced nothing of its own: this thread is still in its
        // single-threaded apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    });
    owner.join();
}

TEST(WASAPIAudioCapture, NewCaptureHasNoDeviceAndRefusesToStart) {
    LogCapture logs;
    auto capture = createAudioCapture();
    ASSERT_NE(capture, nullptr);
    const AudioDeviceInfo none = capture->currentDevice();
    EXPECT_EQ(none.sampleRate, 0u);
    EXPECT_TRUE(none.id.empty());
    EXPECT_FALSE(none.isDefault);

    EXPECT_FALSE(capture->start());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "No device selected"), 1u);
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(capture->sampleRate(), 0u);
    EXPECT_EQ(capture->channelCount(), 0u);
    std::vector<float> samples = {1.0f};
    EXPECT_FALSE(capture->takeBufferedSamples(samples));
    EXPECT_EQ(samples, std::vector<float>{1.0f});

    logs.clear();
    capture->stop();
    EXPECT_TRUE(logs.records().empty()) << "stop when not capturing logs nothing";
}

} // namespace
} // namespace tessun::audio
