// IBaseFilter for filters whose pins are CBasePin objects they own.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <string>

#include "virtual_camera/dshow/enum_positions.h"
#include "virtual_camera/dshow/unknown.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    // `lock` guards the state and the pins; it belongs to the derived filter.
    CBaseFilter(const wchar_t* object_name, IUnknown* outer, CCritSec* lock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
    // IMediaFilter
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD timeout_ms, FILTER_STATE* state) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) override;

    // The pins, without a reference added.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    bool IsActive();
    bool IsStopped() { return !IsActive(); }
    // Sends an event to the graph, when the filter is in one.
    HRESULT NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);

protected:
    FILTER_STATE m_State = State_Stopped;
    IReferenceClock* m_pClock = nullptr;
    CLSID m_clsid;
    CCritSec* m_pLock;
    // The graph holds the filter, never the other way round: no reference.
    IFilterGraph* m_pGraph = nullptr;
    IMediaEventSink* m_pSink = nullptr;
    std::wstring m_graphName;
};

// A filter's pins by position, for CEnumPositions: a position whose pin is
// missing is passed over.
struct FilterPins {
    using Owner = CBaseFilter;
    using Item = IPin*;
    static constexpr const wchar_t* kName = L"CEnumPins";
    static const IID& Iid() { return IID_IEnumPins; }
    static HRESULT Fetch(CBaseFilter* filter, int position, IPin** pin);
    static bool Exists(CBaseFilter* filter, int position) { return position < filter->GetPinCount(); }
};
using CEnumPins = CEnumPositions<IEnumPins, FilterPins>;
