/*
 * Locates and drives the filter DLL, builds media types for it, reads its log, counts registered
 * devices and plays the writer's part in the shared frame queue. The DLL and the log are found by
 * path: one beside the running program, the other under the user's local application data. The COM
 * helpers here do not initialise COM themselves, so CountDevices needs a thread that already has
 * an apartment. A QueueWriter should be checked with ok() before Publish or SetState, since both
 * write through the mapped view.
 */
#include "tests/virtual_camera/wine/wine_support.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>

namespace winetest {

std::wstring PathBeside(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    dir.resize(dir.find_last_of(L'\\') + 1);
    return dir + name;
}

std::wstring FilterDllPath() { return PathBeside(L"CorvaneFilter.dll"); }

FilterLibrary::FilterLibrary() : module_(LoadLibraryW(FilterDllPath().c_str())) {}

FilterLibrary::~FilterLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
}

HRESULT FilterLibrary::Call(const char* export_name) const {
    using Fn = HRESULT(STDAPICALLTYPE*)();
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, export_name)));
    // A missing export shows up as E_NOTIMPL, the same value an export could return itself.
    return fn != nullptr ? fn() : E_NOTIMPL;
}

HRESULT FilterLibrary::GetClassObject(REFCLSID clsid, REFIID iid, void** out) const {
    using Fn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    return fn != nullptr ? fn(clsid, iid, out) : E_NOTIMPL;
}

// The factory is released on return, while the filter's reference passes to the caller.
HRESULT FilterLibrary::CreateFilter(IBaseFilter** filter) const {
    static constexpr GUID kClsid = {0xB8C8C4E5, 0x5F5A, 0x4A5A, {0x8F, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};
    Com<IClassFactory> factory;
    HRESULT hr = GetClassObject(kClsid, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

// The returned type points into `block` and owns nothing: keep the vector alive and unresized
// while the type is in use, and don't free pbFormat. The block always has the full header size, so
// a smaller `format_bytes` announces a truncated format without changing the data.
AM_MEDIA_TYPE VideoType(const GUID& subtype, LONG width, LONG height, WORD bits, DWORD image_bytes,
                        std::vector<BYTE>& block, ULONG format_bytes) {
    block.assign(sizeof(VIDEOINFOHEADER), 0);
    auto& vih = *reinterpret_cast<VIDEOINFOHEADER*>(block.data());
    // In units of 100 ns, so about 30 frames a second.
    vih.AvgTimePerFrame = 333333;
    vih.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, bits, BI_RGB, image_bytes, 0, 0, 0, 0};
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    mt.formattype = FORMAT_VideoInfo;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = image_bytes;
    mt.cbFormat = format_bytes;
    mt.pbFormat = block.data();
    return mt;
}

std::wstring LogFilePath() {
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return L"";
    std::wstring path = std::wstring(local) + L"\\Corvane\\corvane_vcam.log";
    CoTaskMemFree(local);
    return path;
}

std::string ReadLogFile() {
    // Sharing for writing lets the log be read while another process still has it open for
    // writing. An empty path or a missing file gives an empty string.
    HANDLE file = CreateFileW(LogFilePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return text;
}

// Returns -1 when the enumerator can't be created, which keeps that failure apart from 0, no
// match.
int CountDevices(REFCLSID category, const wchar_t* name, IMoniker** first) {
    Com<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devices.OutVoid()))) {
        return -1;
    }
    Com<IEnumMoniker> monikers;
    // An empty category gives S_FALSE and no enumerator, so a SUCCEEDED test would go on to use a
    // null pointer.
    if (devices->CreateClassEnumerator(category, monikers.Out(), 0) != S_OK) return 0;
    int count = 0;
    for (;;) {
        Com<IMoniker> moniker;
        if (monikers->Next(1, moniker.Out(), nullptr) != S_OK) break;
        Com<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) continue;
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR &&
            std::wcscmp(value.bstrVal, name) == 0) {
            // `*first` is written only on the first match and otherwise left as it was. The extra
            // reference belongs to the caller, because the local moniker releases its own at the
            // end of this pass.
            if (++count == 1 && first != nullptr) {
                *first = moniker.get();
                (*first)->AddRef();
            }
        }
        VariantClear(&value);
    }
    return count;
}

QueueWriter::QueueWriter(std::int32_t cx, std::int32_t cy, std::uint64_t interval) : cx_(cx), cy_(cy) {
    const corvane::vcam::QueueLayout layout = corvane::vcam::PlanQueueLayout(cx, cy);
    // Backed by the page file rather than a disk file; the 64-bit size is passed as its high and
    // low halves.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(layout.mapping_bytes >> 32),
                                  static_cast<DWORD>(layout.mapping_bytes), corvane::vcam::kQueueMappingName);
    if (mapping_ == nullptr) return;
    view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view_ == nullptr) return;
    corvane::vcam::QueueHeader* h = header();
    for (int i = 0; i < corvane::vcam::kQueueSlotCount; ++i) h->slot_offset[i] = layout.slot_offset[i];
    h->cx = cx;
    h->cy = cy;
    h->interval = interval;
    h->writer_process = GetCurrentProcessId();  // as the session's writer names its process
    h->state = corvane::vcam::kQueueStateStarting;
}

QueueWriter::~QueueWriter() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
}

void QueueWriter::Publish(std::uint32_t index, const std::uint8_t left[3], const std::uint8_t right[3]) {
    corvane::vcam::QueueHeader* h = header();
    // Slots are used in rotation: index 4 goes to slot 1. The picture starts after the slot's own
    // header.
    std::uint8_t* picture = view_ + h->slot_offset[index % 3] + corvane::vcam::kSlotHeaderBytes;
    const std::int32_t half = cx_ / 2;
    for (std::int32_t y = 0; y < cy_; ++y) {
        std::memset(picture + y * cx_, left[0], half);
        std::memset(picture + y * cx_ + half, right[0], cx_ - half);
    }
    std::uint8_t* chroma = picture + cx_ * cy_;
    for (std::int32_t y = 0; y < (cy_ + 1) / 2; ++y) {
        // Each U, V pair covers two columns and takes the colour of its left one. With cx_ = 6,
        // half is 3, so the pair at x = 2 is `left` although column 3 has the right half's luma.
        for (std::int32_t x = 0; x + 1 < cx_; x += 2) {
            const std::uint8_t* c = x < half ? left : right;
            chroma[y * cx_ + x] = c[1];
            chroma[y * cx_ + x + 1] = c[2];
        }
    }
    // The picture must be complete before the index that announces it, or a reader could pick up a
    // half-filled slot.
    std::atomic_thread_fence(std::memory_order_release);
    h->frame_index = index;
    h->state = corvane::vcam::kQueueStateReady;
}

void QueueWriter::SetState(std::uint32_t state) { header()->state = state; }

}  // namespace winetest
