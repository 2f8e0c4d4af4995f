// A source filter whose output pins each push samples from a worker thread
// while the filter is paused or running.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <vector>

#include "virtual_camera/dshow/filter_base.h"
#include "virtual_camera/dshow/pin_base.h"
#include "virtual_camera/dshow/thread.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(const wchar_t* object_name, IUnknown* outer, REFCLSID clsid, HRESULT* phr = nullptr);
    // Deletes the pins.
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    HRESULT AddPin(CSourceStream* stream);
    HRESULT RemovePin(CSourceStream* stream);
    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    CCritSec m_cStateLock;
    std::vector<CSourceStream*> m_paStreams;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    // Adds itself to `filter`'s pins; its result goes to *phr.
    CSourceStream(const wchar_t* object_name, HRESULT* phr, CSource* filter, const wchar_t* pin_name);
    ~CSourceStream() override;

    // Starts the worker thread (OnThreadCreate) and has it push samples.
    HRESULT Active() override;
    // Stops the worker thread (OnThreadDestroy).
    HRESULT Inactive() override;
    using CBasePin::GetMediaType;
    // The single media type form: the pin offers none unless overridden.
    virtual HRESULT GetMediaType(CMediaType* mt);
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;

protected:
    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT SendInit() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT SendPause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT SendStop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
    HRESULT SendExit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }

    // Fills one sample; S_OK delivers it, S_FALSE ends the stream, a failure
    // ends it and reports an abort to the graph.
    virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
    // Hooks on the worker thread.
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

    DWORD ThreadProc() override;
    virtual HRESULT DoBufferProcessingLoop();

    CSource* m_pSource;
};
