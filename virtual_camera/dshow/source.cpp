/*
 * Runs a source filter's pins, each with a worker thread that fills samples and delivers them
 * downstream. Active commits the allocator, creates the thread and sends it init and then pause,
 * which starts the push loop; Inactive decommits and sends stop and then exit. The commands are
 * handled one at a time by ThreadProc and, during streaming, by DoBufferProcessingLoop. The
 * filter's state lock guards the pin list and is held across starting and stopping, so worker code
 * must not wait for it.
 */
#include "virtual_camera/dshow/source.h"

#include <algorithm>
#include <cstring>

#include <uuids.h>

// The lock is a member and is constructed after the base class, so the base constructor may keep
// its address but must not enter it.
CSource::CSource(const wchar_t* object_name, IUnknown* outer, REFCLSID clsid, HRESULT*)
    : CBaseFilter(object_name, outer, &m_cStateLock, clsid) {}

CSource::~CSource() {
    std::vector<CSourceStream*> streams;
    {
        CAutoLock lock(&m_cStateLock);
        // Each stream's destructor calls RemovePin. With the list emptied first, that call finds
        // nothing and returns S_FALSE instead of changing the vector being walked.
        streams.swap(m_paStreams);
    }
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) delete *it;
}

int CSource::GetPinCount() {
    CAutoLock lock(&m_cStateLock);
    return static_cast<int>(m_paStreams.size());
}

// The pointer is returned without an added reference; an index outside the list gives null.
CBasePin* CSource::GetPin(int n) {
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= static_cast<int>(m_paStreams.size())) return nullptr;
    return m_paStreams[static_cast<std::size_t>(n)];
}

HRESULT CSource::AddPin(CSourceStream* stream) {
    CAutoLock lock(&m_cStateLock);
    return dshow::Guard([&] {
        m_paStreams.push_back(stream);
        return S_OK;
    });
}

HRESULT CSource::RemovePin(CSourceStream* stream) {
    CAutoLock lock(&m_cStateLock);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), stream);
    if (it == m_paStreams.end()) return S_FALSE;
    m_paStreams.erase(it);
    return S_OK;
}

CSourceStream::CSourceStream(const wchar_t* object_name, HRESULT* phr, CSource* filter, const wchar_t* pin_name)
    : CAMThread(phr),
      CBaseOutputPin(object_name, filter, filter->pStateLock(), phr, pin_name),
      m_pSource(filter) {
    const HRESULT hr = m_pSource->AddPin(this);
    if (phr != nullptr) *phr = hr;
}

CSourceStream::~CSourceStream() { m_pSource->RemovePin(this); }

HRESULT CSourceStream::Active() {
    CAutoLock lock(m_pSource->pStateLock());
    // A filter that is already paused or running has its worker, so going from paused to running
    // must not create a second one.
    if (m_pSource->IsActive()) return S_FALSE;
    if (!IsConnected()) return S_OK;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    // From here on each failure undoes the steps before it, so that the allocator is not left
    // committed without a worker.
    if (ThreadExists() || !Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    hr = SendInit();
    if (FAILED(hr)) {
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    return SendPause();
}

HRESULT CSourceStream::Inactive() {
    CAutoLock lock(m_pSource->pStateLock());
    if (!IsConnected()) return S_OK;
    // Decommit first, so that a worker waiting for a buffer wakes up.
    const HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        // Stop makes the push loop return, exit then ends ThreadProc, and Close waits for the
        // thread to finish.
        SendStop();
        SendExit();
        Close();
    }
    return hr;
}

HRESULT CSourceStream::GetMediaType(CMediaType*) { return E_UNEXPECTED; }

HRESULT CSourceStream::GetMediaType(int position, CMediaType* mt) {
    if (position < 0) return E_INVALIDARG;
    // This is a success code, so a caller that walks the positions must compare with S_OK rather
    // than use SUCCEEDED.
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(mt);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* mt) {
    CAutoLock lock(m_pLock);
    CMediaType offered;
    if (FAILED(GetMediaType(&offered))) return E_FAIL;
    // Only a type equal to the offered one is accepted; a pin that offers none rejects every type.
    return offered == *mt ? S_OK : E_FAIL;
}

DWORD CSourceStream::ThreadProc() {
    // Nothing but the first request may start the work.
    for (;;) {
        const DWORD command = GetRequest();
        if (command == CMD_INIT) break;
        Reply(static_cast<DWORD>(command == CMD_EXIT ? S_OK : E_UNEXPECTED));
        if (command == CMD_EXIT) return 0;
    }
    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        // The destroy hook also runs after a failed create hook, so overrides must cope with a
        // half-finished setup. The reply carries the failure back to SendInit in Active.
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(static_cast<DWORD>(S_OK));

    for (;;) {
        const DWORD command = GetRequest();
        switch (command) {
        case CMD_EXIT:
            OnThreadDestroy();
            Reply(static_cast<DWORD>(S_OK));
            return 0;
        case CMD_RUN:
        case CMD_PAUSE:
            // The reply comes before the loop because the sender is blocked until it arrives;
            // replying afterwards would hold Active, and the state lock, for as long as samples
            // flow.
            Reply(static_cast<DWORD>(S_OK));
            DoBufferProcessingLoop();
            break;
        case CMD_STOP:
            Reply(static_cast<DWORD>(S_OK));
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    }
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    OnThreadStartPlay();
    for (;;) {
        DWORD command = 0;
        // CheckRequest only looks at a pending command, while GetRequest takes it.
        if (CheckRequest(&command)) {
            // A stop or exit stays pending for ThreadProc; others are answered here.
            if (command == CMD_STOP || command == CMD_EXIT) return S_FALSE;
            GetRequest();
            Reply(static_cast<DWORD>(command == CMD_RUN || command == CMD_PAUSE ? S_OK : E_UNEXPECTED));
            continue;
        }
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        // No buffer is available, for instance after Inactive has decommitted the allocator. The
        // short sleep avoids a busy loop until the stop command shows up.
        if (FAILED(hr) || sample == nullptr) {
            Sleep(1);
            continue;
        }
        hr = FillBuffer(sample);
        if (hr == S_OK) {
            hr = Deliver(sample);
            sample->Release();
            // A downstream pin that refuses samples ends the pushing.
            if (hr != S_OK) return S_OK;
        } else if (hr == S_FALSE) {
            sample->Release();
            DeliverEndOfStream();
            return S_OK;
        } else {
            sample->Release();
            DeliverEndOfStream();
            // The graph is told of the abort after the end of stream has gone downstream.
            // ThreadProc ignores the returned failure and waits for its next command.
            m_pSource->NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
    }
}
