/*
 * A thread with a one-slot mailbox: CallWorker stores a request and sets m_EventSend, the worker
 * takes it in GetRequest and answers through Reply, which stores the result and sets
 * m_EventComplete. The two value fields have no lock of their own; writing them before setting the
 * event is what makes them valid for the other side.
 */
#include "virtual_camera/dshow/thread.h"

CAMThread::CAMThread(HRESULT* phr)
    : m_EventSend(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_EventComplete(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (phr != nullptr && (m_EventSend == nullptr || m_EventComplete == nullptr)) {
        *phr = HRESULT_FROM_WIN32(GetLastError());
    }
}

CAMThread::~CAMThread() {
    Close();
    if (m_EventSend != nullptr) CloseHandle(m_EventSend);
    if (m_EventComplete != nullptr) CloseHandle(m_EventComplete);
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID self) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD result = 1;
    try {
        result = static_cast<CAMThread*>(self)->ThreadProc();
    } catch (...) {
        // Nothing may leave the thread; the owner sees the thread end.
        result = 1;
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || m_EventSend == nullptr || m_EventComplete == nullptr) return FALSE;
    // A request or reply left over from an earlier run would otherwise be taken as belonging to
    // the new thread.
    ResetEvent(m_EventSend);
    ResetEvent(m_EventComplete);
    DWORD id = 0;
    m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &id);
    return m_hThread != nullptr;
}

DWORD CAMThread::CallWorker(DWORD request) {
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
    m_dwParam = request;
    SetEvent(m_EventSend);
    // The thread handle is waited on too, so a worker that ends without replying does not block
    // the caller forever. If both are signalled the lower index wins, so a reply sent just before
    // the end still counts.
    HANDLE waits[2] = {m_EventComplete, m_hThread};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return m_dwReturnVal;
    ResetEvent(m_EventSend);
    return static_cast<DWORD>(E_FAIL);
}

void CAMThread::Close() {
    HANDLE thread = m_hThread;
    if (thread == nullptr) return;
    // Nothing here asks the thread to end, so it must already have been told to.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    m_hThread = nullptr;
}

DWORD CAMThread::GetRequest() {
    WaitForSingleObject(m_EventSend, INFINITE);
    ResetEvent(m_EventSend);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* request) {
    if (WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0) return FALSE;
    if (request != nullptr) *request = m_dwParam;
    return TRUE;
}

void CAMThread::Reply(DWORD result) {
    m_dwReturnVal = result;
    SetEvent(m_EventComplete);
}
