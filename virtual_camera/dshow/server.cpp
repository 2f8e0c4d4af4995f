/*
 * Serves the classes listed in g_Templates to COM and writes or removes their registration. A
 * client's request reaches DllGetClassObject, which matches the class ID to a template and hands
 * out a CClassFactory, whose CreateInstance then calls that template's creation function. Live
 * factories and server locks are counted, and DllCanUnloadNow reads the counts. Registration runs
 * through AMovieDllRegisterServer2, which finds the library's path with the module handle that
 * DllEntryPoint stored.
 */
#include "virtual_camera/dshow/server.h"

#include <string>

#include <uuids.h>

namespace dshow {
namespace {
HMODULE g_module = nullptr;
}  // namespace

HMODULE ModuleHandle() { return g_module; }

}  // namespace dshow

// The handle must be stored before registration runs: for a null module GetModuleFileNameW returns
// the path of the host executable, which would then be registered as the server.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) dshow::g_module = instance;
    return TRUE;
}

// The reference count starts at 0, so the creator must call AddRef before handing the factory out.
// A live factory is reported as an object, just as a served filter would be.
CClassFactory::CClassFactory(const CFactoryTemplate* templ) : m_pTemplate(templ) { dshow::ObjectCreated(); }
CClassFactory::~CClassFactory() { dshow::ObjectDestroyed(); }

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    // The new count is kept in a local because m_cRef no longer exists after the object deletes
    // itself.
    const LONG count = --m_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregating outer object asks for the inner IUnknown only.
    if (outer != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown* object = nullptr;
    // Two results are kept apart: `created` is what Guard reports for the call, `hr` is what the
    // creation function wrote through its pointer.
    const HRESULT created = dshow::Guard([&] {
        object = m_pTemplate->CreateInstance(outer, &hr);
        return S_OK;
    });
    if (FAILED(created)) return created;
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // No reference has been taken yet, so an object that reports a failed construction is deleted
    // directly.
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    // The temporary reference holds the object during the query. After a successful query the
    // caller's own reference outlives the release; after a failed one the release lets the object
    // go. The non-delegating methods are used because the plain ones would go to an outer object.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    dshow::AddServerLock(lock != FALSE);
    return S_OK;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // This test comes before the table scan, so an unsupported interface gives E_NOINTERFACE even
    // for an unknown class.
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (factory == nullptr) return E_OUTOFMEMORY;
        factory->AddRef();
        *ppv = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    return dshow::ObjectCount() == 0 && dshow::ServerLockCount() == 0 ? S_OK : S_FALSE;
}

namespace {

std::wstring ClsidKeyPath(REFCLSID clsid) {
    // The braced GUID text takes 38 characters and a terminator, so it fits.
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    return std::wstring(L"CLSID\\") + text;
}

HRESULT SetStringValue(HKEY key, const wchar_t* name, const wchar_t* value) {
    // REG_SZ sizes are in bytes and include the terminator: "Both" gives (4 + 1) * 2 = 10. A null
    // `name` sets the key's default value.
    const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    const LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// HKCR\CLSID\{clsid} = name, with InprocServer32 = path and ThreadingModel Both.
HRESULT WriteServerKeys(REFCLSID clsid, const wchar_t* name, const wchar_t* path) {
    const std::wstring key_path = ClsidKeyPath(clsid);
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key_path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    HRESULT hr = SetStringValue(key, nullptr, name);
    HKEY server = nullptr;
    if (SUCCEEDED(hr)) {
        rc = RegCreateKeyExW(key, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
        hr = rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
    }
    if (SUCCEEDED(hr)) hr = SetStringValue(server, nullptr, path);
    if (SUCCEEDED(hr)) hr = SetStringValue(server, L"ThreadingModel", L"Both");
    if (server != nullptr) RegCloseKey(server);
    RegCloseKey(key);
    return hr;
}

HRESULT DeleteServerKeys(REFCLSID clsid) {
    const std::wstring key_path = ClsidKeyPath(clsid);
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key_path.c_str());
    // A key that is already absent counts as success, so unregistering twice does not fail.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(rc);
}

// Registering writes the COM keys first and then the filter entry; unregistering goes the other
// way round. A template without setup data gets COM keys only.
HRESULT RegisterTemplate(const CFactoryTemplate& templ, BOOL do_register, const wchar_t* path) {
    if (do_register) {
        const HRESULT hr = WriteServerKeys(*templ.m_ClsID, templ.m_Name, path);
        if (FAILED(hr)) return hr;
    }
    HRESULT result = S_OK;
    if (const AMOVIESETUP_FILTER* setup = templ.m_pAMovieSetup_Filter) {
        IFilterMapper2* mapper = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                      reinterpret_cast<void**>(&mapper));
        if (FAILED(hr)) return hr;
        // An earlier registration goes first; one that is not there is no failure.
        hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
        if (!do_register && FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) result = hr;
        if (do_register) {
            REGFILTER2 filter{};
            // Version 1 makes the mapper read the cPins and rgPins members of the structure.
            filter.dwVersion = 1;
            filter.dwMerit = setup->dwMerit;
            filter.cPins = setup->nPins;
            filter.rgPins = setup->lpPin;
            result = mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                            nullptr, &filter);
        }
        mapper->Release();
    }
    if (!do_register) {
        const HRESULT hr = DeleteServerKeys(*templ.m_ClsID);
        // The keys are deleted even if removing the filter entry failed, and that earlier failure
        // stays the result.
        if (SUCCEEDED(result)) result = hr;
    }
    return result;
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL do_register) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(dshow::ModuleHandle(), path, MAX_PATH);
    // A length equal to MAX_PATH means the path was cut off; the longest accepted one has MAX_PATH
    // - 1 characters.
    if (length == 0 || length >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    return dshow::Guard([&] {
        // The first failure ends the loop: if the second of three templates fails, the first stays
        // processed and the third is not touched.
        for (int i = 0; i < g_cTemplates; ++i) {
            const HRESULT hr = RegisterTemplate(g_Templates[i], do_register, path);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}
