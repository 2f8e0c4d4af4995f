// COM object basics of our DirectShow layer: critical sections, the
// non-delegating IUnknown used for aggregation, the library's object and lock
// counts, and a guard that keeps C++ exceptions from crossing a COM boundary.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <dshow.h>

#include <atomic>
#include <new>

// A Win32 critical section (recursive for its owning thread).
class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Holds a CCritSec for the life of a scope.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_lock;
};

// The IUnknown of an object itself, as opposed to the IUnknown its interfaces
// forward to (which is the outer object's when the object is aggregated).
// Same slot layout as IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Base of every COM object of the library. Counts live objects for
// DllCanUnloadNow; deletes itself when its reference count falls to 0.
class CUnknown : public INonDelegatingUnknown {
public:
    CUnknown(const wchar_t* object_name, IUnknown* outer);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // The IUnknown that QueryInterface, AddRef and Release forward to.
    IUnknown* GetOwner() const { return m_pUnknown; }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};

private:
    IUnknown* const m_pUnknown;
};

// Hands out `unknown` through `ppv` with one AddRef.
HRESULT GetInterface(IUnknown* unknown, void** ppv);

// The three IUnknown methods of every interface of a CUnknown-derived class
// forward to its owner.
#define DECLARE_IUNKNOWN                                                                             \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                     \
        return GetOwner()->QueryInterface(riid, ppv);                                                \
    }                                                                                                \
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }                       \
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

namespace dshow {

// Live objects of the library and server locks (IClassFactory::LockServer).
void ObjectCreated();
void ObjectDestroyed();
LONG ObjectCount();
void AddServerLock(bool lock);
LONG ServerLockCount();

// Module handle recorded by DllEntryPoint.
HMODULE ModuleHandle();

// Runs `body` (returning an HRESULT) and turns any C++ exception into a
// result code, so that none leaves through a COM method or a thread.
template <class Body>
HRESULT Guard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace dshow
