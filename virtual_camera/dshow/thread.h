// A worker thread that takes one request at a time from its owner: the owner
// calls CallWorker and waits for the reply; the worker takes requests with
// GetRequest (blocking) or sees whether one is pending with CheckRequest.
#pragma once

#include <windows.h>

#include "virtual_camera/dshow/unknown.h"

class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = nullptr);
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread; false when it is already running or cannot start.
    BOOL Create();
    // Sends a request and waits for its reply; E_FAIL when the thread is not
    // running or ends without replying.
    DWORD CallWorker(DWORD request);
    // Waits for the thread to end and forgets it.
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }

    // Worker side: wait for a request and take it.
    DWORD GetRequest();
    // Worker side: whether a request is pending, without taking it.
    BOOL CheckRequest(DWORD* request);
    // Worker side: answer the request taken.
    void Reply(DWORD result);

    virtual DWORD ThreadProc() = 0;

    CCritSec m_AccessLock;  // one caller at a time

private:
    static DWORD WINAPI InitialThreadProc(LPVOID self);

    HANDLE m_hThread = nullptr;
    HANDLE m_EventSend;      // manual reset: set while a request is pending
    HANDLE m_EventComplete;  // auto reset: the reply is there
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
};
