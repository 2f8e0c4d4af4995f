// IPin for the pins of a CBaseFilter, and the output pin that delivers
// samples through the downstream pin's IMemInputPin and a negotiated allocator.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <string>

#include "virtual_camera/dshow/enum_positions.h"
#include "virtual_camera/dshow/filter_base.h"
#include "virtual_camera/dshow/media_type.h"
#include "virtual_camera/dshow/unknown.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // The pin's reference count is its filter's: it lives as long as the
    // filter. `lock` is the filter's state lock.
    CBasePin(const wchar_t* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const wchar_t* name,
             PIN_DIRECTION direction);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // IPin
    HRESULT STDMETHODCALLTYPE Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
    // IQualityControl
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

    // Connection hooks.
    virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* mt);    // stores the type as the current one
    virtual HRESULT GetMediaType(int position, CMediaType* mt);  // E_UNEXPECTED: no types offered
    // The one type a connection without a complete type uses, when the pin
    // has one (a format a client chose before connecting): true and the type
    // in `mt`. False (the default): the type is agreed from the receiving
    // pin's types, then the pin's own.
    virtual bool GetFixedMediaType(CMediaType* mt);
    virtual HRESULT CheckConnect(IPin* pin);               // the other pin goes the other way
    virtual HRESULT CompleteConnect(IPin* receiver);
    virtual HRESULT BreakConnect();
    // State hooks, called by the filter for a connected pin.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME start);

    bool IsConnected() const { return m_Connected != nullptr; }
    const CMediaType& CurrentMediaType() const { return m_mt; }
    bool IsStopped() { return m_pFilter->IsStopped(); }
    const wchar_t* Name() const { return m_pName.c_str(); }

protected:
    HRESULT AgreeMediaType(IPin* receiver, const CMediaType* partial);
    HRESULT TryMediaTypes(IPin* receiver, const CMediaType* partial, IEnumMediaTypes* types);
    HRESULT AttemptConnection(IPin* receiver, const CMediaType* mt);

    std::wstring m_pName;
    IPin* m_Connected = nullptr;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    CBaseFilter* m_pFilter;
    CMediaType m_mt;
    IQualityControl* m_pQSink = nullptr;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const wchar_t* object_name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                   const wchar_t* name);

    HRESULT CheckConnect(IPin* pin) override;        // also takes the downstream IMemInputPin
    HRESULT CompleteConnect(IPin* receiver) override;  // decides the allocator
    HRESULT BreakConnect() override;
    HRESULT Active() override;    // commits the allocator
    HRESULT Inactive() override;  // decommits it

    // An output pin receives no data.
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }

    // Sets the allocator's buffer count and size for the current type.
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
    virtual HRESULT DecideAllocator(IMemInputPin* input, IMemAllocator** allocator);
    virtual HRESULT InitAllocator(IMemAllocator** allocator);

    HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags);
    HRESULT Deliver(IMediaSample* sample);
    HRESULT DeliverEndOfStream();

protected:
    IMemAllocator* m_pAllocator = nullptr;
    IMemInputPin* m_pInputPin = nullptr;
};

// The media types a pin offers through GetMediaType, by position, for
// CEnumPositions: each handed out as a copy the caller frees; the first
// position GetMediaType does not fill is the end.
struct PinMediaTypes {
    using Owner = CBasePin;
    using Item = AM_MEDIA_TYPE*;
    static constexpr const wchar_t* kName = L"CEnumMediaTypes";
    static const IID& Iid() { return IID_IEnumMediaTypes; }
    static HRESULT Fetch(CBasePin* pin, int position, AM_MEDIA_TYPE** type);
    static bool Exists(CBasePin* pin, int position);
};
using CEnumMediaTypes = CEnumPositions<IEnumMediaTypes, PinMediaTypes>;
