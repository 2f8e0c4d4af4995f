/*
 * Feeds video samples from a shared-memory queue to a DirectShow output pin and negotiates their
 * size and RGB layout. The media type methods settle width, height, row order and bytes per pixel,
 * which the buffer size and the frame copies rely on. On the stream thread OnThreadCreate resets
 * the state of a run; then each FillBuffer waits its turn, builds a top-down 4-byte-per-pixel
 * frame from the queue, the cache or the fallback image, and stamps the sample. FillFrame takes no
 * lock for the format fields, so SetFormat refuses to change them while the filter is active.
 */
#include "virtual_camera/filter/corvane_filter.h"

#include <algorithm>
#include <cstring>

#include <uuids.h>

#include "virtual_camera/common/frame_ops.h"
#include "virtual_camera/common/nv12.h"
#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/common/stream_format.h"
#include "virtual_camera/filter/filter_ids.h"
#include "virtual_camera/filter/log.h"

using namespace corvane::vcam;

static_assert(sizeof(VIDEOINFOHEADER) == kVideoInfoHeaderBytes);
// GetNumberOfCapabilities reports this size and GetStreamCaps copies that many bytes to the
// client, so a change of packing has to stop the build.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

namespace {

bool IsRgb24(const GUID& subtype) { return subtype == MEDIASUBTYPE_RGB24; }

// Describes a top-down (or bottom-up) RGB32/RGB24 frame in `mt`, whose format
// block is `vih` (zeroed, owned by the caller's allocation).
void DescribeVideo(AM_MEDIA_TYPE& mt, VIDEOINFOHEADER& vih, std::int32_t width, std::int32_t height, bool rgb24,
                   bool bottom_up, std::int64_t frame_duration) {
    const std::int32_t bytes_per_pixel = rgb24 ? 3 : 4;
    vih.AvgTimePerFrame = frame_duration;
    BITMAPINFOHEADER& bmi = vih.bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    // For uncompressed RGB a negative height means that the top row comes first: 720 rows are
    // stored as -720 for top-down and 720 for bottom-up.
    bmi.biHeight = bottom_up ? height : -height;
    bmi.biPlanes = 1;
    bmi.biBitCount = static_cast<WORD>(bytes_per_pixel * 8);
    bmi.biCompression = BI_RGB;
    bmi.biSizeImage = static_cast<DWORD>(SampleBytes(width, height, bytes_per_pixel));
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = rgb24 ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_RGB32;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = bmi.biSizeImage;
    mt.formattype = FORMAT_VideoInfo;
    mt.pUnk = nullptr;
    mt.cbFormat = sizeof(VIDEOINFOHEADER);
    // The type now refers to the caller's block instead of a copy, so the block must live as long
    // as the type; clients of GetFormat and GetStreamCaps free it through this pointer.
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
}

// A zeroed media type and VIDEOINFOHEADER from task memory, for a caller that
// frees both; null when either cannot be had.
AM_MEDIA_TYPE* AllocVideoType(VIDEOINFOHEADER** vih) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    *vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (mt == nullptr || *vih == nullptr) {
        // CoTaskMemFree accepts null, so this path serves whichever of the two allocations failed.
        CoTaskMemFree(mt);
        CoTaskMemFree(*vih);
        *vih = nullptr;
        return nullptr;
    }
    std::memset(mt, 0, sizeof *mt);
    // DescribeVideo does not set the rectangles, the bit rate or the bit error rate, so they have
    // to be zero beforehand.
    std::memset(*vih, 0, sizeof **vih);
    return mt;
}

// Judges the block by its pointer and length alone; CheckMediaType compares formattype before it
// relies on the contents.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat == nullptr || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

FormatCheck CheckFormatOf(const AM_MEDIA_TYPE& mt) {
    const VIDEOINFOHEADER* vih = VideoInfo(mt);
    // A missing or short block is passed on as 0 x 0, so its header is never read past the end.
    return CheckVideoFormat(mt.pbFormat != nullptr, mt.cbFormat, vih != nullptr ? vih->bmiHeader.biWidth : 0,
                            vih != nullptr ? vih->bmiHeader.biHeight : 0);
}

// Reads of a new frame before the stream repeats the last whole one.
constexpr int kWholeFrameAttempts = 3;

std::int64_t QueryCounter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace

// ---- CorvaneFilter ----

CUnknown* WINAPI CorvaneFilter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
    CorvaneFilter* filter = nullptr;
    // No exception may reach the COM caller, so a failed allocation or a throwing constructor ends
    // as a null filter and E_OUTOFMEMORY.
    try {
        filter = new CorvaneFilter(outer, phr);
    } catch (...) {
        filter = nullptr;
    }
    if (phr != nullptr) *phr = filter != nullptr ? S_OK : E_OUTOFMEMORY;
    return filter;
}

CorvaneFilter::CorvaneFilter(LPUNKNOWN outer, HRESULT* phr) : CSource(L"CorvaneFilter", outer, CLSID_CorvaneFilter) {
    LogInfo("CorvaneFilter created");
    new CorvaneStream(phr, this, kCorvanePinName);  // owned by the pin list of CSource
}

CorvaneFilter::~CorvaneFilter() { LogInfo("CorvaneFilter destroyed"); }

// ---- CorvaneStream: construction and interfaces ----

CorvaneStream::CorvaneStream(HRESULT* phr, CorvaneFilter* filter, const wchar_t* pin_name)
    : CSourceStream(L"CorvaneStream", phr, filter, pin_name), m_subtype(MEDIASUBTYPE_RGB32) {
    LogInfo("CorvaneStream created (%dx%d @ %d fps)", m_width, m_height, m_fps.load());
    if (phr != nullptr) *phr = S_OK;
}

CorvaneStream::~CorvaneStream() {
    LogInfo("CorvaneStream destroyed");
    std::vector<std::uint8_t>().swap(m_cachedFrame);
    std::vector<std::uint8_t>().swap(m_conversionFrame);
    std::vector<std::uint8_t>().swap(m_fallbackFrame);
    m_reader.reset();
}

HRESULT STDMETHODCALLTYPE CorvaneStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // Each cast selects the base subobject whose method table belongs to the interface asked for,
    // since the class inherits from several.
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    if (riid == IID_IUnknown) {
        // COM compares objects by their IUnknown pointer, so this query must give the same pointer
        // every time, whichever interface it came through.
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CorvaneStream::CheckMediaType(const CMediaType* mt) {
    if (mt == nullptr) return E_INVALIDARG;
    if (mt->majortype != MEDIATYPE_Video || mt->formattype != FORMAT_VideoInfo) return E_INVALIDARG;
    if (mt->subtype != MEDIASUBTYPE_RGB32 && mt->subtype != MEDIASUBTYPE_RGB24) return E_INVALIDARG;
    // A frame must have a size and fit in signed 32-bit byte counts.
    if (!CheckFormatOf(*mt).ok) return E_INVALIDARG;
    return S_OK;
}

HRESULT CorvaneStream::SetMediaType(const CMediaType* mt) {
    if (mt == nullptr) return E_POINTER;
    return dshow::Guard([&] {
        const FormatCheck format = CheckFormatOf(*mt);
        if (mt->pbFormat != nullptr && !format.ok) return E_INVALIDARG;  // never stored
        const HRESULT hr = CSourceStream::SetMediaType(mt);
        if (FAILED(hr)) return hr;
        // A type without a format block carries no size to adopt, so the stream's own format
        // fields stay as they were.
        if (mt->pbFormat == nullptr) return E_UNEXPECTED;
        m_width = format.width;
        m_height = format.height;
        m_bottomUp = format.bottom_up;
        m_subtype = mt->subtype;
        m_bytesPerPixel = IsRgb24(m_subtype) ? 3 : 4;
        // The working frame has 4 bytes per pixel even for RGB24, so 1280 x 720 needs 3,686,400
        // bytes. FrameBytes uses the width and height, which therefore have to be assigned first.
        m_conversionFrame.resize(FrameBytes());
        LogInfo("Media type set: %dx%d", m_width, m_height);
        return S_OK;
    });
}

HRESULT CorvaneStream::GetMediaType(int position, CMediaType* mt) {
    if (mt == nullptr) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    const std::optional<VideoFormat> format = OfferedFormat(position);
    // This is a success code, so a caller that enumerates types has to compare with S_OK;
    // SUCCEEDED would not notice the end.
    if (!format) return VFW_S_NO_MORE_ITEMS;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (vih == nullptr) return E_OUTOFMEMORY;
    DescribeVideo(*mt, *vih, format->width, format->height, format->rgb24, false, kDefaultFrameDuration);
    return S_OK;
}

bool CorvaneStream::GetFixedMediaType(CMediaType* mt) {
    // False until SetFormat has stored a client format.
    if (mt == nullptr || !m_clientFormat) return false;
    const std::optional<VideoFormat> format = ConnectionFormat(m_clientFormat, 0);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!format || vih == nullptr) return false;
    std::memset(vih, 0, sizeof *vih);
    DescribeVideo(*mt, *vih, format->width, format->height, format->rgb24, format->bottom_up, m_frameDuration.load());
    return true;
}

HRESULT CorvaneStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
    if (allocator == nullptr || request == nullptr) return E_POINTER;
    const VIDEOINFOHEADER* vih = VideoInfo(CurrentMediaType());
    if (vih == nullptr) return E_UNEXPECTED;
    // The type's image size, unless it is too small for the frames written.
    const std::int64_t frame = SampleBytes(m_width, m_height, m_bytesPerPixel);
    const std::int64_t image = vih->bmiHeader.biSizeImage;
    // A larger buffer count already in the request is kept; 0 or less becomes 1.
    request->cBuffers = std::max<long>(1, request->cBuffers);
    // BI_RGB allows a biSizeImage of 0, and that or any value below the frame size gives way to
    // the computed size. So does one above 0x7FFFFFFF, which a 32-bit signed cbBuffer cannot hold.
    request->cbBuffer = static_cast<long>(image >= frame && image <= 0x7FFFFFFF ? image : frame);
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties can succeed and still grant smaller buffers than requested, so the granted
    // size is what decides.
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT STDMETHODCALLTYPE CorvaneStream::SetFormat(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return E_POINTER;
    // Held across the IsActive test and the change, so that a start made under the same lock
    // cannot slip in between.
    CAutoLock lock(m_pSource->pStateLock());
    return dshow::Guard([&] {
        const CMediaType type(*mt);
        const HRESULT hr = CheckMediaType(&type);
        // The type is judged before the state, so an unusable type gives E_INVALIDARG even while
        // the filter runs.
        if (hr != S_OK) return hr;
        if (m_pSource->IsActive()) return VFW_E_WRONG_STATE;
        const HRESULT set = SetMediaType(&type);
        // Copied from the fields SetMediaType has just filled, not from the raw header, so row
        // order is a separate flag. From here on GetFixedMediaType has a format to give.
        if (SUCCEEDED(set)) m_clientFormat = VideoFormat{m_width, m_height, IsRgb24(m_subtype), m_bottomUp};
        return set;
    });
}

HRESULT STDMETHODCALLTYPE CorvaneStream::GetFormat(AM_MEDIA_TYPE** mt) {
    if (mt == nullptr) return E_POINTER;
    VIDEOINFOHEADER* vih = nullptr;
    *mt = AllocVideoType(&vih);
    if (*mt == nullptr) return E_OUTOFMEMORY;
    DescribeVideo(**mt, *vih, m_width, m_height, IsRgb24(m_subtype), m_bottomUp, m_frameDuration.load());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CorvaneStream::GetNumberOfCapabilities(int* count, int* size) {
    if (count == nullptr || size == nullptr) return E_POINTER;
    *count = kCapsCount;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CorvaneStream::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
    if (mt == nullptr || caps == nullptr) return E_POINTER;
    // As unsigned, a negative index becomes very large (-1 is 4294967295), so one comparison
    // rejects both ends.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kCapsCount)) return S_FALSE;
    VIDEOINFOHEADER* vih = nullptr;
    *mt = AllocVideoType(&vih);
    if (*mt == nullptr) return E_OUTOFMEMORY;
    // Index 0 is described by offered format 0 and any other valid index by offered format 4. The
    // dereference needs OfferedFormat to have an entry at both positions.
    const VideoFormat format = *OfferedFormat(index == 0 ? 0 : 4);
    DescribeVideo(**mt, *vih, format.width, format.height, format.rgb24, false, kDefaultFrameDuration);

    const StreamCaps values = *CapsAt(index);
    VIDEO_STREAM_CONFIG_CAPS out{};
    out.guid = FORMAT_VideoInfo;
    out.VideoStandard = 0;
    out.InputSize = {values.input_width, values.input_height};
    out.MinCroppingSize = {values.min_cropping_width, values.min_cropping_height};
    out.MaxCroppingSize = {values.max_cropping_width, values.max_cropping_height};
    out.CropGranularityX = values.crop_granularity_x;
    out.CropGranularityY = values.crop_granularity_y;
    out.CropAlignX = values.crop_align_x;
    out.CropAlignY = values.crop_align_y;
    out.MinOutputSize = {values.min_output_width, values.min_output_height};
    out.MaxOutputSize = {values.max_output_width, values.max_output_height};
    out.OutputGranularityX = values.output_granularity_x;
    out.OutputGranularityY = values.output_granularity_y;
    out.MinFrameInterval = values.min_frame_interval;
    out.MaxFrameInterval = values.max_frame_interval;
    out.MinBitsPerSecond = values.min_bits_per_second;
    out.MaxBitsPerSecond = values.max_bits_per_second;
    // Filled as a local and copied bytewise, because a BYTE pointer promises no alignment for the
    // 64-bit members.
    std::memcpy(caps, &out, sizeof out);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CorvaneStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CorvaneStream::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD data_bytes,
                                             DWORD* returned) {
    if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_PROP_SET_UNSUPPORTED;
    if (data == nullptr) return E_POINTER;
    if (data_bytes < sizeof(GUID)) return E_UNEXPECTED;
    // Capture graph builders look for this category when they search a filter for its capture pin.
    std::memcpy(data, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    if (returned != nullptr) *returned = sizeof(GUID);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CorvaneStream::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (support == nullptr) return E_POINTER;
    if (set == AMPROPSETID_Pin && id == AMPROPERTY_PIN_CATEGORY) {
        *support = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }
    *support = 0;
    return E_PROP_SET_UNSUPPORTED;
}

// ---- CorvaneStream: the stream thread ----

HRESULT CorvaneStream::OnThreadCreate() {
    return dshow::Guard([&] {
        LogInfo("Stream thread created");
        // The old reader is destroyed before its successor is constructed, so the two never exist
        // together.
        m_reader.reset();
        m_reader = std::make_unique<SharedMemoryReader>();
        // Drawn anew for each run, because the size may have changed while the filter was stopped.
        GenerateFallbackImage();
        m_streamTime = 0;
        m_frameCount = 0;
        m_fpsFromHeader = false;
        // RepeatCachedFrame refuses negative indexes, so -1 can never match a frame in the queue.
        m_lastFrameIndex = -1;
        m_newFrames = m_cachedFrames = 0;
        m_cachedFrame.clear();
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        m_qpcFrequency = frequency.QuadPart;
        // Zero here and in m_lastSampleQpc means no sample yet in this run, so no interval is
        // measured against an earlier run.
        m_lastFillQpc = 0;
        m_lastSampleQpc = 0;
        m_followingWriter = false;
        m_writerWatch = WriterWatch{};
        m_writerLive = false;
        // A high start value, so that the first interval shorter than ten seconds becomes the
        // minimum.
        m_minMs = 10000.0;
        m_totalMs = 0;
        m_maxMs = 0;
        m_timingSamples = 0;
        return S_OK;
    });
}

HRESULT CorvaneStream::OnThreadStartPlay() {
    LogInfo("Stream started playing");
    m_streamTime = 0;
    m_startQpc = QueryCounter();
    // CounterMs counts from m_startQpc, set just above, so 0.0 is the present moment on the scale
    // that PaceSample uses.
    m_pacer.Start(0.0);
    return S_OK;
}

HRESULT CorvaneStream::OnThreadDestroy() {
    LogInfo("Stream thread destroyed");
    m_reader.reset();
    m_writerProcess.Forget();
    return S_OK;
}

HRESULT CorvaneStream::FillBuffer(IMediaSample* sample) {
    return dshow::Guard([&] {
        // The wait comes before the queue is read, so the sample gets the picture that is current
        // when it goes out, not one from before the sleep.
        PaceSample();

        // Timing statistics of the intervals between samples.
        const std::int64_t now = QueryCounter();
        if (m_lastFillQpc > 0) {
            // Counter ticks to milliseconds: with a 10 MHz counter, 250000 ticks are 25 ms.
            const double d = static_cast<double>(now - m_lastFillQpc) * 1000.0 / static_cast<double>(m_qpcFrequency);
            m_totalMs += d;
            m_minMs = std::min(m_minMs, d);
            m_maxMs = std::max(m_maxMs, d);
            ++m_timingSamples;
        }
        // The count rises at the end of each call, so the first line comes in the 101st call and
        // covers 100 intervals, as the first call has none.
        if (m_frameCount > 0 && m_frameCount % 100 == 0) {
            const std::int32_t current = m_fps.load();
            LogInfo("Frame timing: avg=%.2fms min=%.2fms max=%.2fms (target=%.2fms @ %d FPS)",
                    m_timingSamples > 0 ? m_totalMs / m_timingSamples : 0.0, m_minMs, m_maxMs, 1000.0 / current,
                    current);
            m_totalMs = 0;
            m_minMs = 10000.0;
            m_maxMs = 0;
            m_timingSamples = 0;
        }
        m_lastFillQpc = now;

        BYTE* buffer = nullptr;
        const HRESULT hr = sample->GetPointer(&buffer);
        if (FAILED(hr)) return hr;
        const long size = sample->GetSize();
        FillFrame(buffer, size);
        sample->SetActualDataLength(size);

        REFERENCE_TIME start = m_streamTime;
        // Each stop time is the next start time, so the stamps stay gapless when the rate changes.
        // At 250000 units the first samples span 0 to 250000 and 250000 to 500000.
        REFERENCE_TIME stop = m_streamTime + m_frameDuration.load();
        sample->SetTime(&start, &stop);
        m_streamTime = stop;
        sample->SetSyncPoint(TRUE);
        ++m_frameCount;
        return S_OK;
    });
}

void CorvaneStream::PaceSample() {
    if (m_reader) m_reader->GetState();  // a fresh look at the queue
    // m_writerLive is decided in FollowWriter, after the pacing, so the first sample of a run goes
    // by the schedule and a new writer is followed from a later sample on.
    if (WriterReady()) {
        // The writer's next frame, as soon as it is there.
        for (;;) {
            // With no earlier sample in this run the gap counts as 1.0e9 ms, which makes the first
            // one look long overdue.
            const double since_last =
                m_lastSampleQpc > 0 ? CounterMs(QueryCounter()) - CounterMs(m_lastSampleQpc) : 1.0e9;
            const FrameWait wait = WaitForWriterFrame(since_last, m_fps.load(), NewFrameWaiting());
            if (wait.deliver) break;
            Sleep(wait.sleep_ms);
            // Both tests of this loop use the reader's last look, so without a new one neither the
            // next frame nor a stopped writer would be noticed.
            m_reader->GetState();
            if (!WriterReady()) break;  // the writer stopped: the sample goes out now
        }
        m_followingWriter = true;
    } else {
        // No writer: the schedule of the current rate, in whole milliseconds,
        // from now on when the last sample followed a writer.
        if (m_followingWriter) m_pacer.Rebase(CounterMs(QueryCounter()), m_frameCount);
        m_followingWriter = false;
        if (const int wait_ms = m_pacer.SleepMs(CounterMs(QueryCounter()), m_fps.load(), m_frameCount); wait_ms > 0) {
            Sleep(wait_ms);
        }
    }
    // Taken after the wait, so the next gap is measured from the moment this sample was released.
    m_lastSampleQpc = QueryCounter();
}

void CorvaneStream::FillFrame(BYTE* buffer, long size) {
    // A negative size becomes 0 here; cast directly it would turn into a huge unsigned count.
    const std::size_t sample_bytes = size > 0 ? static_cast<std::size_t>(size) : 0;
    const WorkingFrame frame = PrepareWorkingFrame(buffer, sample_bytes);
    const QueueLook look = LookAtQueue();
    TakeRateFromHeader(look);
    // The order matters: FollowWriter first drops the cache of a writer that is gone, then an
    // unchanged index is served by a plain copy, and only a changed one costs a read and a
    // conversion.
    const bool taken = FollowWriter(look) && (RepeatCachedFrame(look, frame) || TakeNewFrame(look, frame));
    if (!taken) ShowFallback(frame);
    LogFrameStatistics(taken, look);
    // A direct frame already lies in the sample; any other still has to be put into the negotiated
    // pixel size and row order.
    if (!frame.direct) WriteSample(frame.data, m_width, m_height, m_bytesPerPixel, m_bottomUp, buffer, sample_bytes);
}

CorvaneStream::WorkingFrame CorvaneStream::PrepareWorkingFrame(BYTE* buffer, std::size_t sample_bytes) {
    const std::size_t frame_bytes = FrameBytes();
    if (m_bytesPerPixel == 4 && !m_bottomUp && sample_bytes >= frame_bytes) return {buffer, sample_bytes, true};
    if (m_conversionFrame.size() < frame_bytes) m_conversionFrame.resize(frame_bytes);
    return {m_conversionFrame.data(), frame_bytes, false};
}

CorvaneStream::QueueLook CorvaneStream::LookAtQueue() {
    // One checked copy of the queue header per frame.
    if (!m_reader) return {kQueueStateNotStarted, QueueHeader{}};
    const std::uint32_t state = m_reader->GetState();
    return {state, m_reader->Snapshot()};
}

void CorvaneStream::TakeRateFromHeader(const QueueLook& look) {
    // Looked at once per run, at the first ready state, whatever it holds.
    if (m_fpsFromHeader || look.state != kQueueStateReady) return;
    m_fpsFromHeader = true;
    const std::optional<HeaderRate> rate = RateFromInterval(look.header.interval);
    // An unusable interval leaves the current rate in place, and an equal one must not disturb the
    // schedule.
    if (!rate || rate->fps == m_fps.load()) return;
    m_fps = rate->fps;
    // Integer division rounds down: 30 fps gives 333333 units of 100 ns.
    m_frameDuration = kUnitsPerSecond / rate->fps;
    // Frames already sent must not be recounted at the new rate: 400 frames take 10 s at 40 fps
    // but 20 s at 20 fps, so an old base would put the next sample about 10 s off.
    m_pacer.Rebase(CounterMs(QueryCounter()), m_frameCount);
    LogInfo("Updated FPS from shared memory: %d (%.2f)", rate->fps, rate->exact);
}

bool CorvaneStream::FollowWriter(const QueueLook& look) {
    const bool mapped = m_reader && m_reader->IsMapped();
    const bool running = m_writerProcess.Running(look.header.writer_process);
    m_writerLive = m_writerWatch.Look(look.header, mapped, running, CounterMs(QueryCounter()));
    if (!m_writerLive) {
        // Index and cache are dropped together, otherwise a new writer that reaches the same index
        // would bring back the old writer's picture.
        m_lastFrameIndex = -1;
        m_cachedFrame.clear();
    }
    return m_writerLive;
}

bool CorvaneStream::RepeatCachedFrame(const QueueLook& look, const WorkingFrame& frame) {
    const bool mapped = m_reader && m_reader->IsMapped();
    // An index of 2^31 or more turns negative in the cast and is therefore not served from the
    // cache.
    const std::int32_t index = mapped ? static_cast<std::int32_t>(look.header.frame_index) : -1;
    if (index < 0 || index != m_lastFrameIndex) return false;
    return CopyCachedFrame(frame);
}

bool CorvaneStream::CopyCachedFrame(const WorkingFrame& frame) {
    if (m_cachedFrame.empty()) return false;
    std::memcpy(frame.data, m_cachedFrame.data(), std::min(FrameBytes(), m_cachedFrame.size()));
    ++m_cachedFrames;
    return true;
}

bool CorvaneStream::TakeNewFrame(const QueueLook& look, const WorkingFrame& frame) {
    // A ready state also shows that m_reader exists, since LookAtQueue reports the not-started
    // state when there is none.
    if (look.state != kQueueStateReady || !m_reader->m_ready) return false;
    // Index 0 with nothing taken yet: nothing written yet.
    if (look.header.frame_index == 0 && m_reader->m_lastIndex == 0) return false;
    // The newest frame whole: a slot the writer may have rewritten during the
    // copy gives way to the frame newest then. (A header whose picture does
    // not fit gives the fallback image.) The picture is copied out of the
    // queue and converted afterwards: on a loaded machine a conversion to a
    // large sample can outlast the slot's turn, a copy hardly ever does.
    const bool has_picture = m_reader->Picture() != nullptr;
    std::optional<QueueHeader> read;
    if (has_picture) {
        // The callback may run more than once, and each run overwrites m_pictureCopy from the
        // start. The size comes from the header passed along with the picture, not from the
        // earlier look.
        read = m_reader->ReadWholeFrame(kWholeFrameAttempts, [&](const std::uint8_t* picture, const QueueHeader& at) {
            const std::size_t bytes = static_cast<std::size_t>(Nv12ReadBytes(at.cx, at.cy));
            // Grows only, so a smaller picture reuses the memory.
            if (m_pictureCopy.size() < bytes) m_pictureCopy.resize(bytes);
            std::memcpy(m_pictureCopy.data(), picture, bytes);
        });
        // Source size comes from the header that was read, target size from the negotiated format;
        // a target row is m_width * 4 bytes, 5120 for a width of 1280.
        if (read) ConvertNV12ToBGRA(m_pictureCopy.data(), read->cx, read->cy, frame.data, m_width, m_height, m_width * 4);
    }
    // Looked at: the next sample waits for a newer one.
    m_reader->m_lastIndex = read ? read->frame_index : m_reader->Snapshot().frame_index;
    if (!read) {
        // Every read may have been overwritten: the last whole frame again.
        return has_picture && CopyCachedFrame(frame);
    }
    const std::size_t frame_bytes = FrameBytes();
    if (m_cachedFrame.size() != frame_bytes) m_cachedFrame.resize(frame_bytes);
    // The working frame may be the sample's own buffer, which is passed downstream, so later
    // repeats need a copy that the stream keeps.
    std::memcpy(m_cachedFrame.data(), frame.data, frame_bytes);
    ++m_newFrames;
    // The index of the frame really read, which can be newer than the one in the look taken at the
    // start of this sample.
    m_lastFrameIndex = static_cast<std::int32_t>(read->frame_index);
    return true;
}

void CorvaneStream::ShowFallback(const WorkingFrame& frame) {
    if (m_fallbackFrame.empty()) return;
    // Limited by both the room in the frame and the size of the image.
    std::memcpy(frame.data, m_fallbackFrame.data(), std::min(frame.bytes, m_fallbackFrame.size()));
}

void CorvaneStream::LogFrameStatistics(bool taken, const QueueLook& look) {
    if (m_frameCount <= 0 || m_frameCount % 100 != 0) return;
    const long long count = m_frameCount;
    if (taken) {
        // The divisor cannot be 0: a taken frame has just raised one of the two counters. With 60
        // new and 40 cached frames the line shows 40.0%.
        LogInfo("Frame %lld: new=%d cached=%d (%.1f%% cache hit)", count, m_newFrames, m_cachedFrames,
                100.0 * m_cachedFrames / (m_newFrames + m_cachedFrames));
        // Cleared only when this line is written, so the counts also include frames from before a
        // stretch of fallback images.
        m_newFrames = m_cachedFrames = 0;
    } else if (look.state != kQueueStateNotStarted) {
        LogInfo("Frame %lld: Using fallback (no new data)", count);
    } else {
        LogInfo("Frame %lld: Waiting for pyvirtualcam to start", count);
    }
}
