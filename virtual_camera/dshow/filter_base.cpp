/*
 * Keeps a filter's stopped, paused or running state and passes changes on to its connected pins,
 * which the derived filter supplies through GetPinCount and GetPin. Leaving the stopped state goes
 * through Active on the pins, then Run when the filter is to run; Stop calls Inactive. State,
 * clock and graph membership are changed under the lock the derived filter lends. The clock is
 * held with a reference, the graph and its event sink without one.
 */
#include "virtual_camera/dshow/filter_base.h"

#include <cwchar>

#include "virtual_camera/dshow/pin_base.h"

CBaseFilter::CBaseFilter(const wchar_t* object_name, IUnknown* outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(object_name, outer), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::~CBaseFilter() {
    if (m_pClock != nullptr) m_pClock->Release();
}

HRESULT STDMETHODCALLTYPE CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // IBaseFilter derives from IMediaFilter and that from IPersist, so one pointer serves all
    // three.
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = m_clsid;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            const HRESULT hr = pin->Inactive();
            // A failing pin does not keep the others from being stopped: the loop goes on, the
            // first error is returned, and the filter counts as stopped either way.
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
    }
    m_State = State_Stopped;
    return result;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    // Pins are activated on the way out of the stopped state; a pause while running changes just
    // the state. Unconnected pins are passed over.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            const HRESULT hr = pin->Active();
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Paused;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Run(REFERENCE_TIME start) {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        // Pins must be active before they run, so a start from stopped goes through Pause. Pause
        // takes m_pLock again on the same thread, so the lock has to be recursive.
        const HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    // A second Run while running reaches no pin, so its start time is not passed on.
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            const HRESULT hr = pin->Run(start);
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Running;
    return S_OK;
}

// The timeout goes unused: Stop, Pause and Run finish their change before they let go of the lock,
// so there is no transition to wait for.
HRESULT STDMETHODCALLTYPE CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (state == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *state = m_State;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::SetSyncSource(IReferenceClock* clock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, because both may be the same
    // object and this could be its last reference.
    if (clock != nullptr) clock->AddRef();
    if (m_pClock != nullptr) m_pClock->Release();
    m_pClock = clock;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetSyncSource(IReferenceClock** clock) {
    if (clock == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *clock = m_pClock;
    // Taken under the lock, so that SetSyncSource cannot release the clock between the copy and
    // this reference. The caller must release it.
    if (m_pClock != nullptr) m_pClock->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::EnumPins(IEnumPins** pins) { return CEnumPins::Create(this, 0, pins); }

HRESULT STDMETHODCALLTYPE CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
    if (id == nullptr || pin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* p = GetPin(i);
        // The id is the pin's name, the same string that CBasePin::QueryId hands out, so an id
        // from there finds its pin again.
        if (p != nullptr && std::wcscmp(p->Name(), id) == 0) {
            return GetInterface(static_cast<IPin*>(p), reinterpret_cast<void**>(pin));
        }
    }
    *pin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    if (info == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    // A name too long for the fixed array is cut to leave room for the terminator: one of
    // MAX_FILTER_NAME characters loses its last.
    const std::size_t n = m_graphName.size() < MAX_FILTER_NAME - 1 ? m_graphName.size() : MAX_FILTER_NAME - 1;
    std::wmemcpy(info->achName, m_graphName.c_str(), n);
    info->achName[n] = L'\0';
    info->pGraph = m_pGraph;
    // The filter itself holds no reference on the graph, but the caller receives one and must
    // release it.
    if (m_pGraph != nullptr) m_pGraph->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    CAutoLock lock(m_pLock);
    return dshow::Guard([&] {
        // Assigned before the pointers, so that a failed allocation leaves the old graph and sink
        // in place. A null graph means leaving: name, graph and sink are all cleared.
        m_graphName = (graph != nullptr && name != nullptr) ? name : L"";
        m_pGraph = graph;
        m_pSink = nullptr;
        if (graph != nullptr) {
            // Held without a reference, like the graph itself.
            if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&m_pSink)))) {
                m_pSink->Release();
            } else {
                m_pSink = nullptr;
            }
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryVendorInfo(LPWSTR* info) {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
}

bool CBaseFilter::IsActive() {
    CAutoLock lock(m_pLock);
    return m_State != State_Stopped;
}

HRESULT CBaseFilter::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2) {
    // Read once, so that the null test and the call use the same pointer.
    IMediaEventSink* sink = m_pSink;
    if (sink == nullptr) return E_NOTIMPL;
    return sink->Notify(code, param1, param2);
}

HRESULT FilterPins::Fetch(CBaseFilter* filter, int position, IPin** pin) {
    if (position >= filter->GetPinCount()) return VFW_S_NO_MORE_ITEMS;
    CBasePin* found = filter->GetPin(position);
    // S_FALSE makes the enumerator step over this position without counting an item.
    if (found == nullptr) return S_FALSE;
    *pin = found;
    found->AddRef();
    return S_OK;
}
