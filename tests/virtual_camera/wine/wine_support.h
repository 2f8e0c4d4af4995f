// Helpers for the filter's test programs under Wine: COM pointers and
// apartments, the filter DLL beside the program, its log file, the device
// enumeration and a test writer of the "OBSVirtualCamVideo" queue.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "virtual_camera/common/shared_queue.h"

namespace winetest {

// An HRESULT that prints in hexadecimal.
struct Hr {
    HRESULT value;
    bool operator==(const Hr& other) const { return value == other.value; }
};
inline std::ostream& operator<<(std::ostream& out, const Hr& hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr.value));
    return out << text;
}

template <class T>
class Com {
public:
    Com() = default;
    ~Com() { Reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    void Reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

class Apartment {
public:
    explicit Apartment(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
    ~Apartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }

private:
    HRESULT hr_;
};

// Full path of the file `name` beside this program, and of CorvaneFilter.dll there.
std::wstring PathBeside(const wchar_t* name);
std::wstring FilterDllPath();

// The filter DLL, loaded for the life of the object.
class FilterLibrary {
public:
    FilterLibrary();
    ~FilterLibrary();
    HMODULE handle() const { return module_; }
    HRESULT Call(const char* export_name) const;  // DllRegisterServer, DllUnregisterServer, DllCanUnloadNow
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out) const;
    // A new filter made through the DLL's class factory.
    HRESULT CreateFilter(IBaseFilter** filter) const;

private:
    HMODULE module_;
};

// A video media type with a VIDEOINFOHEADER (its block kept in `block`, of
// which `format_bytes` are announced).
AM_MEDIA_TYPE VideoType(const GUID& subtype, LONG width, LONG height, WORD bits, DWORD image_bytes,
                        std::vector<BYTE>& block, ULONG format_bytes = sizeof(VIDEOINFOHEADER));

// The filter's log file and its current contents.
std::wstring LogFilePath();
std::string ReadLogFile();

// Friendly names of the devices in a category, with the moniker of the first
// device called `name` (when asked for).
int CountDevices(REFCLSID category, const wchar_t* name, IMoniker** first = nullptr);

// A writer of the queue in its shared layout, naming this process as its
// writer's; the mapping lives as long as the object.
class QueueWriter {
public:
    QueueWriter(std::int32_t cx, std::int32_t cy, std::uint64_t interval);
    ~QueueWriter();
    bool ok() const { return view_ != nullptr; }
    corvane::vcam::QueueHeader* header() const { return reinterpret_cast<corvane::vcam::QueueHeader*>(view_); }
    // Fills slot (index mod 3) with two colours, left half (Y, U, V) `left`
    // and right half `right`, then publishes the index and state ready.
    void Publish(std::uint32_t index, const std::uint8_t left[3], const std::uint8_t right[3]);
    void SetState(std::uint32_t state);

private:
    std::int32_t cx_, cy_;
    HANDLE mapping_ = nullptr;
    std::uint8_t* view_ = nullptr;
};

// Waits up to `timeout_ms` for `done` to hold, polling every 10 ms.
template <class Pred>
bool WaitFor(Pred done, DWORD timeout_ms = 20000) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (!done()) {
        if (GetTickCount64() > end) return false;
        Sleep(10);
    }
    return true;
}

}  // namespace winetest
