/*
 * Connects pins, agrees on a media type and, for output pins, on an allocator. Connect picks
 * candidate types through AgreeMediaType and TryMediaTypes, and AttemptConnection tries one at a
 * time; ReceiveConnection is the accepting side. Derived pins steer this through CheckConnect,
 * CheckMediaType, SetMediaType, CompleteConnect and BreakConnect, the last undoing a partial
 * attempt. Connecting and disconnecting need a stopped filter, so the peer, input interface and
 * allocator stay put while samples flow from GetDeliveryBuffer to Deliver.
 */
#include "virtual_camera/dshow/pin_base.h"

#include <cstring>
#include <cwchar>

#include <uuids.h>

// The filter pointer is kept without a reference: the filter owns its pins, and a counted pointer
// back would keep both alive for good. The HRESULT pointer is not used.
CBasePin::CBasePin(const wchar_t* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT*, const wchar_t* name,
                   PIN_DIRECTION direction)
    : CUnknown(object_name, nullptr), m_pName(name != nullptr ? name : L""), m_dir(direction), m_pLock(lock),
      m_pFilter(filter) {}

CBasePin::~CBasePin() {
    if (m_Connected != nullptr) m_Connected->Release();
    if (m_pQSink != nullptr) m_pQSink->Release();
}

HRESULT STDMETHODCALLTYPE CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// References on a pin are counted on its filter. Whoever holds a pin keeps the whole filter alive,
// and releasing a pin does not delete it by itself.
ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

HRESULT STDMETHODCALLTYPE CBasePin::Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
    if (receiver == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return dshow::Guard([&] {
        if (mt == nullptr) return AgreeMediaType(receiver, nullptr);
        CMediaType partial(*mt);
        return AgreeMediaType(receiver, &partial);
    });
}

HRESULT CBasePin::AgreeMediaType(IPin* receiver, const CMediaType* partial) {
    // A complete type is the caller's decision: it alone is tried, and its own error is returned.
    // The searches below report VFW_E_NO_ACCEPTABLE_TYPES instead.
    if (partial != nullptr && !partial->IsPartiallySpecified()) return AttemptConnection(receiver, partial);
    CMediaType fixed;
    // A pin with a fixed type skips both lists; a partial type can then just confirm or refuse it.
    if (GetFixedMediaType(&fixed)) {
        if (partial != nullptr && !fixed.MatchesPartial(partial)) return VFW_E_NO_ACCEPTABLE_TYPES;
        return SUCCEEDED(AttemptConnection(receiver, &fixed)) ? S_OK : VFW_E_NO_ACCEPTABLE_TYPES;
    }
    // The receiving pin's types first, then our own.
    for (int pass = 0; pass < 2; ++pass) {
        IEnumMediaTypes* types = nullptr;
        const HRESULT hr = pass == 0 ? receiver->EnumMediaTypes(&types) : EnumMediaTypes(&types);
        // A receiver that cannot list its types is no failure yet, since the second pass still
        // offers ours.
        if (FAILED(hr) || types == nullptr) continue;
        const HRESULT tried = TryMediaTypes(receiver, partial, types);
        types->Release();
        if (SUCCEEDED(tried)) return S_OK;
    }
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT CBasePin::TryMediaTypes(IPin* receiver, const CMediaType* partial, IEnumMediaTypes* types) {
    for (;;) {
        AM_MEDIA_TYPE* next = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &next, &fetched) != S_OK || fetched != 1 || next == nullptr) break;
        CMediaType candidate(*next);
        // Freed as soon as it is copied, so that none of the ways out of the loop body has to do
        // it.
        DeleteMediaType(next);
        if (partial != nullptr && !candidate.MatchesPartial(partial)) continue;
        if (SUCCEEDED(AttemptConnection(receiver, &candidate))) return S_OK;
    }
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT CBasePin::AttemptConnection(IPin* receiver, const CMediaType* mt) {
    HRESULT hr = CheckConnect(receiver);
    if (FAILED(hr)) {
        // CheckConnect may have taken something before it failed, as the output pin does with the
        // input interface, so BreakConnect runs on failure too.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(mt);
    // S_OK alone accepts the type. Another success code such as S_FALSE is turned into an error,
    // or callers testing with SUCCEEDED would take it for a connection.
    if (hr != S_OK) {
        BreakConnect();
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Set before the peer is asked, so that ConnectedTo already answers when SetMediaType, the
    // receiver or CompleteConnect looks.
    m_Connected = receiver;
    m_Connected->AddRef();
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
        hr = receiver->ReceiveConnection(this, mt);
        if (SUCCEEDED(hr)) {
            // The allocator is settled in here for output pins, after the receiver has accepted
            // the type that the buffers are sized for.
            hr = CompleteConnect(receiver);
            if (SUCCEEDED(hr)) return S_OK;
            // The receiver has already accepted and holds this pin, so it must be told to let go;
            // after a refused ReceiveConnection there is nothing to undo on its side.
            receiver->Disconnect();
        }
    }
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

HRESULT STDMETHODCALLTYPE CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (connector == nullptr || mt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    // Mirrors AttemptConnection from the other end. On failure it undoes its own half and returns
    // the error; the connecting pin then cleans up after itself.
    return dshow::Guard([&] {
        HRESULT hr = CheckConnect(connector);
        if (FAILED(hr)) {
            BreakConnect();
            return hr;
        }
        CMediaType type(*mt);
        hr = CheckMediaType(&type);
        if (hr != S_OK) {
            BreakConnect();
            return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
        }
        m_Connected = connector;
        m_Connected->AddRef();
        hr = SetMediaType(&type);
        if (SUCCEEDED(hr)) hr = CompleteConnect(connector);
        if (FAILED(hr)) {
            m_Connected->Release();
            m_Connected = nullptr;
            BreakConnect();
        }
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (m_Connected == nullptr) return S_FALSE;
    // Runs while m_Connected is still set, so that an override can still reach the peer. If it
    // fails, the pin stays connected.
    const HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    // This ends one side alone; the peer keeps its reference on this pin until its own Disconnect.
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectedTo(IPin** pin) {
    if (pin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pin = m_Connected;
    // The caller's pointer has been set to null by now, since it was copied from m_Connected.
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected == nullptr) {
        // Zeroed, so that a caller who frees the type regardless of the result finds nothing to
        // free.
        std::memset(mt, 0, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(mt, &m_mt);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryPinInfo(PIN_INFO* info) {
    if (info == nullptr) return E_POINTER;
    info->pFilter = m_pFilter;
    // The caller owns this reference and must release info->pFilter.
    m_pFilter->AddRef();
    const std::size_t n = m_pName.size() < MAX_PIN_NAME - 1 ? m_pName.size() : MAX_PIN_NAME - 1;
    std::wmemcpy(info->achName, m_pName.c_str(), n);
    info->achName[n] = L'\0';
    info->dir = m_dir;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryDirection(PIN_DIRECTION* direction) {
    if (direction == nullptr) return E_POINTER;
    *direction = m_dir;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryId(LPWSTR* id) {
    if (id == nullptr) return E_POINTER;
    // Counts the terminator: a name of 6 characters takes 7 wide characters, 14 bytes on Windows.
    // The caller frees the block with CoTaskMemFree.
    const std::size_t bytes = (m_pName.size() + 1) * sizeof(wchar_t);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*id, m_pName.c_str(), bytes);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return E_POINTER;
    return dshow::Guard([&] {
        CMediaType type(*mt);
        // Errors from CheckMediaType also become S_FALSE, so the caller learns just whether the
        // type is accepted.
        return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
    });
}

HRESULT STDMETHODCALLTYPE CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
    return CEnumMediaTypes::Create(this, 0, types);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
// The stream calls from here to NewSegment succeed without doing anything; a pin that has to react
// to them overrides them.
HRESULT STDMETHODCALLTYPE CBasePin::EndOfStream() { return S_OK; }
HRESULT STDMETHODCALLTYPE CBasePin::BeginFlush() { return S_OK; }
HRESULT STDMETHODCALLTYPE CBasePin::EndFlush() { return S_OK; }

HRESULT STDMETHODCALLTYPE CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT STDMETHODCALLTYPE CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CBasePin::SetSink(IQualityControl* sink) {
    CAutoLock lock(m_pLock);
    // Referenced before the old sink is released, in case both are the same object.
    if (sink != nullptr) sink->AddRef();
    if (m_pQSink != nullptr) m_pQSink->Release();
    m_pQSink = sink;
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) { return m_mt.Set(*mt); }
// PinMediaTypes::Fetch takes this error for the end of the list, so a pin that does not override
// it offers no types.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }
bool CBasePin::GetFixedMediaType(CMediaType*) { return false; }

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION other;
    const HRESULT hr = pin->QueryDirection(&other);
    if (FAILED(hr)) return hr;
    // Two outputs or two inputs cannot be joined.
    return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

CBaseOutputPin::CBaseOutputPin(const wchar_t* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               const wchar_t* name)
    : CBasePin(object_name, filter, lock, phr, name, PINDIR_OUTPUT) {}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    const HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    // An interface left from an earlier check is released first, or the query below would
    // overwrite it and leak its reference.
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    if (FAILED(pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin)))) {
        // Nulled so that the BreakConnect that follows a failed check does not release a pointer
        // the query left behind.
        m_pInputPin = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// May be called at any stage of a connection: whatever has been acquired so far is released, and a
// second call finds both pointers null.
HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        // The input pin may hold its own reference on the allocator, so releasing ours need not
        // end it; decommitting stops it from handing out buffers.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* input, IMemAllocator** allocator) {
    if (input == nullptr) return E_POINTER;
    *allocator = nullptr;
    ALLOCATOR_PROPERTIES request{};
    input->GetAllocatorRequirements(&request);  // optional for the input pin
    // An input pin that states no wishes leaves zeros here; 1 means no particular alignment.
    if (request.cbAlign == 0) request.cbAlign = 1;

    // Sizes the buffers of `*allocator` and hands it to the input pin; on
    // failure the allocator is released.
    auto use = [&](HRESULT hr) {
        if (SUCCEEDED(hr) && *allocator != nullptr) {
            // A fresh copy for each round, so that whatever DecideBufferSize changes for the first
            // allocator does not reach the second.
            ALLOCATOR_PROPERTIES props = request;
            hr = DecideBufferSize(*allocator, &props);
            if (SUCCEEDED(hr)) hr = input->NotifyAllocator(*allocator, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        } else if (SUCCEEDED(hr)) {
            // Success without an allocator counts as failure, so that the fallback below is still
            // tried.
            hr = E_FAIL;
        }
        // Reset to null as well, because the next round writes its allocator to the same place and
        // BreakConnect releases what it finds there.
        if (*allocator != nullptr) {
            (*allocator)->Release();
            *allocator = nullptr;
        }
        return hr;
    };
    // The input pin's allocator first, then one of our own.
    if (SUCCEEDED(use(input->GetAllocator(allocator)))) return S_OK;
    // The error from the input pin's allocator is dropped; this second result decides the
    // connection.
    return use(InitAllocator(allocator));
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
    // Creates the standard DirectShow memory allocator, which needs COM initialised on the
    // connecting thread.
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                            reinterpret_cast<void**>(allocator));
}

HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    // Buffers can be had from GetDeliveryBuffer after this commit and until Inactive. A derived
    // pin that starts a streaming thread needs to call this first.
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    // Also wakes a thread blocked in GetBuffer, which then fails, so a derived pin should call
    // this before it waits for its streaming thread to end.
    return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                          DWORD flags) {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    // May block until the input side gives a buffer back, unless the flags say not to wait.
    return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    // Goes to the peer's IPin, whereas samples go through its IMemInputPin.
    IPin* connected = m_Connected;
    if (connected == nullptr) return VFW_E_NOT_CONNECTED;
    return connected->EndOfStream();
}

HRESULT PinMediaTypes::Fetch(CBasePin* pin, int position, AM_MEDIA_TYPE** type) {
    CMediaType mt;
    // Any result but S_OK ends the enumeration, errors included, so a pin's types must sit at
    // positions 0, 1, ... without gaps.
    if (pin->GetMediaType(position, &mt) != S_OK) return VFW_S_NO_MORE_ITEMS;
    AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
    // Null also when just the format block could not be copied, so a type without its block is not
    // handed out. The caller frees the copy with DeleteMediaType.
    if (copy == nullptr) return E_OUTOFMEMORY;
    *type = copy;
    return S_OK;
}

bool PinMediaTypes::Exists(CBasePin* pin, int position) {
    CMediaType mt;
    // Builds the whole type just to see whether it is there, so GetMediaType must not have side
    // effects.
    return pin->GetMediaType(position, &mt) == S_OK;
}
