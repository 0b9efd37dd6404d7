// Receives the system's endpoint notifications and reports every capture or
// render endpoint that goes away (removed, disabled, unplugged or not present)
// and every one that becomes usable again (added, or its state changed to
// active).
// Filtering by the selected endpoint is the capture's business.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <functional>
#include <string>

namespace tessun::audio {

using DeviceLostCallback = std::function<void(const std::wstring& deviceId)>;
using DeviceAvailableCallback = std::function<void(const std::wstring& deviceId)>;

// Created on the heap with one reference; deletes itself when the last
// reference is released. Its methods run on the system's notification thread.
class DeviceNotificationClient final : public IMMNotificationClient {
public:
    explicit DeviceNotificationClient(DeviceLostCallback lost, DeviceAvailableCallback available = {});
    DeviceNotificationClient(const DeviceNotificationClient&) = delete;
    DeviceNotificationClient& operator=(const DeviceNotificationClient&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

private:
    ~DeviceNotificationClient() = default; // only through Release

    static void report(const std::function<void(const std::wstring&)>& callback, LPCWSTR deviceId) noexcept;

    volatile LONG refCount_ = 1;
    DeviceLostCallback deviceLostCallback_;
    DeviceAvailableCallback deviceAvailableCallback_;
};

} // namespace tessun::audio
