#include "audio/DeviceNotificationClient.h"

#include <utility>

namespace tessun::audio {

DeviceNotificationClient::DeviceNotificationClient(DeviceLostCallback callback)
    : deviceLostCallback_(std::move(callback)) {}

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
    if (newState == DEVICE_STATE_DISABLED || newState == DEVICE_STATE_UNPLUGGED) {
        reportLost(deviceId);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceAdded(LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
    reportLost(deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    return S_OK;
}

void DeviceNotificationClient::reportLost(LPCWSTR deviceId) noexcept {
    if (!deviceLostCallback_ || !deviceId) {
        return;
    }
    try {
        deviceLostCallback_(std::wstring(deviceId));
    } catch (...) {
        // Nothing may propagate into the system's notification thread.
    }
}

} // namespace tessun::audio
