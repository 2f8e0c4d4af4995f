// The library's COM server: its one class, the library entry and the
// registration as a DirectShow filter and as a video input device.
#include <windows.h>
#include <dshow.h>

#include "virtual_camera/dshow/server.h"
#include "virtual_camera/filter/corvane_filter.h"
#include "virtual_camera/filter/filter_ids.h"

namespace {

const AMOVIESETUP_MEDIATYPE kPinTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32};

const AMOVIESETUP_PIN kPin = {
    const_cast<LPWSTR>(kCorvanePinName),  // name (never written through)
    FALSE,                                // rendered
    TRUE,                                 // output
    FALSE,                                // zero instances allowed
    FALSE,                                // many instances
    &GUID_NULL,                           // connects to filter
    nullptr,                              // connects to pin
    1,
    &kPinTypes,
};

const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_CorvaneFilter, kCorvaneFilterName, kCorvaneMerit, 1, &kPin};

// COM on the calling thread for the registration calls: a thread already in
// a single-threaded apartment keeps it and is not uninitialised.
class ComScope {
public:
    ComScope() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (m_result == S_OK || m_result == S_FALSE) CoUninitialize();
    }
    HRESULT Failure() const { return FAILED(m_result) && m_result != RPC_E_CHANGED_MODE ? m_result : S_OK; }

private:
    HRESULT m_result;
};

HRESULT CreateMapper(IFilterMapper2** mapper) {
    return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                            reinterpret_cast<void**>(mapper));
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kCorvaneFilterName, &CLSID_CorvaneFilter, CorvaneFilter::CreateInstance, &kFilterSetup},
};
int g_cTemplates = 1;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}

STDAPI DllRegisterServer() {
    const ComScope com;
    if (FAILED(com.Failure())) return com.Failure();
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (FAILED(hr)) return hr;
    IFilterMapper2* mapper = nullptr;
    hr = CreateMapper(&mapper);
    if (FAILED(hr)) return hr;
    REGFILTER2 filter{};
    filter.dwVersion = 1;
    filter.dwMerit = kCorvaneDeviceMerit;
    filter.cPins = 1;
    filter.rgPins = &kPin;
    hr = mapper->RegisterFilter(CLSID_CorvaneFilter, kCorvaneFilterName, nullptr, &CLSID_VideoInputDeviceCategory,
                                kCorvaneFilterName, &filter);
    mapper->Release();
    return hr;
}

STDAPI DllUnregisterServer() {
    const ComScope com;
    if (FAILED(com.Failure())) return com.Failure();
    const HRESULT removed = AMovieDllRegisterServer2(FALSE);
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CreateMapper(&mapper);
    if (SUCCEEDED(hr)) {
        hr = mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kCorvaneFilterName, CLSID_CorvaneFilter);
        mapper->Release();
    }
    return FAILED(removed) ? removed : hr;
}
