#include "audio/DeviceNotificationClient.h"

#include <utility>

namespace tessun::audio {

DeviceNotificationClient::DeviceNotificationClient(DeviceLostCallback lost, DeviceAvailableCallback available)
    : deviceLostCallback_(std::move(lost)), deviceAvailableCallback_(std::move(available)) {}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::QueryInterface(REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
        *object = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount_));
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::Release() {
    const LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
    // A removed USB device is reported not present: gone as much as unplugged.
    if (newState == DEVICE_STATE_DISABLED || newState == DEVICE_STATE_UNPLUGGED ||
        newState == DEVICE_STATE_NOTPRESENT) {
        report(deviceLostCallback_, deviceId);
    } else if (newState == DEVICE_STATE_ACTIVE) {
        report(deviceAvailableCallback_, deviceId);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceAdded(LPCWSTR deviceId) {
    report(deviceAvailableCallback_, deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
    report(deviceLostCallback_, deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    return S_OK;
}

void DeviceNotificationClient::report(const std::function<void(const std::wstring&)>& callback,
                                      LPCWSTR deviceId) noexcept {
    if (!callback || !deviceId) {
        return;
    }
    try {
        callback(std::wstring(deviceId));
    } catch (...) {
        // Nothing may propagate into the system's notification thread.
    }
}

} // namespace tessun::audio
