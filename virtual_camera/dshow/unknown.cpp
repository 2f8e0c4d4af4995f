/*
 * Reference counting and identity for COM objects, with module-wide counts of live objects and
 * server locks. A new object has a count of 0, so whoever creates it must take the first
 * reference; the release that returns the count to 0 deletes it.
 */
#include "virtual_camera/dshow/unknown.h"

namespace dshow {
namespace {
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_serverLocks{0};
}  // namespace

void ObjectCreated() { ++g_objects; }
void ObjectDestroyed() { --g_objects; }
LONG ObjectCount() { return g_objects.load(); }
void AddServerLock(bool lock) { lock ? ++g_serverLocks : --g_serverLocks; }
LONG ServerLockCount() { return g_serverLocks.load(); }

}  // namespace dshow

// Without an outer object the owner is this object: INonDelegatingUnknown has IUnknown's slot
// layout, so AddRef through the cast pointer lands in NonDelegatingAddRef.
CUnknown::CUnknown(const wchar_t* /* object_name, not kept */, IUnknown* outer)
    : m_pUnknown(outer != nullptr ? outer
                                  : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {
    dshow::ObjectCreated();
}

CUnknown::~CUnknown() { dshow::ObjectDestroyed(); }

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const LONG count = --m_cRef;
    if (count == 0) {
        // A destructor that hands out and releases a reference must not
        // delete the object a second time.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT GetInterface(IUnknown* unknown, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = unknown;
    // The call goes through the pointer handed out, so the count that rises is the one its later
    // Release lowers.
    unknown->AddRef();
    return S_OK;
}
