// The in-process COM server around the filters of a library: the factory
// template table the library defines, the class factory, the library entry,
// and the registration of the filters' COM keys and DirectShow category.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "virtual_camera/dshow/unknown.h"

// Setup data of a filter, as IFilterMapper2 registers it.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT* phr);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    bool IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid; }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

// Defined by the library: its classes.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate* templ);
    virtual ~CClassFactory();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    std::atomic<LONG> m_cRef{0};
    const CFactoryTemplate* m_pTemplate;
};

// The library entry: records the module handle.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Registers (true) or unregisters (false) every template's class: its COM
// server keys and its entry in the default DirectShow filter category. COM
// must be initialised on the calling thread.
HRESULT AMovieDllRegisterServer2(BOOL do_register);
