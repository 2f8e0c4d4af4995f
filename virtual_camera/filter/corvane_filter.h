// The Corvane virtual camera: a DirectShow source filter with one output pin
// that delivers the frames of the "OBSVirtualCamVideo" queue, or a fallback
// image while no writer runs.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "virtual_camera/common/stream_format.h"
#include "virtual_camera/common/writer_watch.h"
#include "virtual_camera/dshow/source.h"
#include "virtual_camera/filter/shared_memory_reader.h"
#include "virtual_camera/filter/writer_process.h"

class CorvaneFilter : public CSource {
public:
    // Creation function of the factory template.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);
    ~CorvaneFilter() override;

private:
    CorvaneFilter(LPUNKNOWN outer, HRESULT* phr);
};

class CorvaneStream : public CSourceStream, public IAMStreamConfig, public IKsPropertySet {
public:
    CorvaneStream(HRESULT* phr, CorvaneFilter* filter, const wchar_t* pin_name);
    ~CorvaneStream() override;

    // QueryInterface, AddRef and Release of every interface go to the pin's
    // own IUnknown; its reference count is the filter's.
    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Media types and buffers.
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    using CSourceStream::GetMediaType;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    bool GetFixedMediaType(CMediaType* mt) override;  // the format a client set, once it set one
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

    // IAMStreamConfig
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

    // IKsPropertySet
    HRESULT STDMETHODCALLTYPE Set(REFGUID set, DWORD id, LPVOID instance, DWORD instance_bytes, LPVOID data,
                                  DWORD data_bytes) override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, DWORD id, LPVOID instance, DWORD instance_bytes, LPVOID data,
                                  DWORD data_bytes, DWORD* returned) override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

protected:
    HRESULT FillBuffer(IMediaSample* sample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;
    HRESULT OnThreadStartPlay() override;

private:
    // The frame one FillFrame call builds: the sample buffer itself when it
    // holds a whole top-down BGRA frame, else m_conversionFrame, which is
    // written into the sample in the negotiated layout at the end.
    struct WorkingFrame {
        std::uint8_t* data;
        std::size_t bytes;  // what may be written at `data`
        bool direct;        // the sample buffer itself
    };
    // The queue as one sample sees it.
    struct QueueLook {
        std::uint32_t state;
        corvane::vcam::QueueHeader header;  // the snapshot taken with the state
    };

    // Puts one frame into the sample buffer in the current format, in named
    // steps: the working frame, a look at the queue, its rate (once per run),
    // whether its writer still publishes, the cached or a new queue frame,
    // else the fallback image, the periodic line, the sample's layout.
    void FillFrame(BYTE* buffer, long size);
    WorkingFrame PrepareWorkingFrame(BYTE* buffer, std::size_t sample_bytes);
    QueueLook LookAtQueue();
    void TakeRateFromHeader(const QueueLook& look);
    // Whether the queue's writer still publishes (WriterWatch); the cached
    // frame of a writer that is gone is dropped, so that it never comes back.
    bool FollowWriter(const QueueLook& look);
    // Repeats m_cachedFrame while the queue's index is that of the frame it holds.
    bool RepeatCachedFrame(const QueueLook& look, const WorkingFrame& frame);
    // Copies m_cachedFrame into the frame; false when it holds none.
    bool CopyCachedFrame(const WorkingFrame& frame);
    // Converts the newest queue frame, read whole, and keeps a copy of it.
    bool TakeNewFrame(const QueueLook& look, const WorkingFrame& frame);
    void ShowFallback(const WorkingFrame& frame);
    void LogFrameStatistics(bool taken, const QueueLook& look);
    // Draws the fallback image at the current size into m_fallbackFrame.
    void GenerateFallbackImage();
    double CounterMs(std::int64_t counter) const {
        return static_cast<double>(counter - m_startQpc) * 1000.0 / static_cast<double>(m_qpcFrequency);
    }
    std::size_t FrameBytes() const { return static_cast<std::size_t>(m_width) * m_height * 4; }
    // Waits before a sample: for the writer's next frame while a writer
    // publishes, else on the schedule of the current rate.
    void PaceSample();
    // A writer has the queue ready, as the reader's last look saw it, and
    // was not found gone at the last sample.
    bool WriterReady() const {
        return m_writerLive && m_reader && m_reader->IsMapped() && m_reader->m_ready &&
               m_reader->Snapshot().state == corvane::vcam::kQueueStateReady;
    }
    // The queue holds a frame the stream has not taken yet (index 0 before
    // anything was taken means nothing written yet).
    bool NewFrameWaiting() const {
        const std::uint32_t newest = m_reader->Snapshot().frame_index;
        return newest != m_reader->m_lastIndex && !(newest == 0 && m_reader->m_lastIndex == 0);
    }

    std::int64_t m_streamTime = 0;                           // start of the next sample, 100 ns
    std::atomic<std::int64_t> m_frameDuration{250000};       // 10000000 / m_fps
    std::int32_t m_width = 1280;
    std::int32_t m_height = 720;                              // positive
    std::atomic<std::int32_t> m_fps{40};
    GUID m_subtype;                                           // RGB32 or RGB24
    std::int32_t m_bytesPerPixel = 4;
    std::unique_ptr<SharedMemoryReader> m_reader;
    bool m_fpsFromHeader = false;                             // rate looked up in this run
    std::int64_t m_qpcFrequency = 0;
    std::int64_t m_lastFillQpc = 0;
    double m_totalMs = 0;
    double m_minMs = 0;
    double m_maxMs = 0;
    std::int32_t m_timingSamples = 0;
    std::int64_t m_startQpc = 0;
    std::int64_t m_frameCount = 0;
    std::vector<std::uint8_t> m_fallbackFrame;    // BGRA, width x height, mirrored
    std::vector<std::uint8_t> m_conversionFrame;  // BGRA working frame when the sample cannot be one
    std::vector<std::uint8_t> m_cachedFrame;      // BGRA copy of the last converted queue frame
    std::vector<std::uint8_t> m_pictureCopy;      // NV12 picture of the frame being taken, out of the queue
    std::int32_t m_lastFrameIndex = -1;           // queue index of m_cachedFrame; -1 none
    std::int32_t m_newFrames = 0;
    std::int32_t m_cachedFrames = 0;
    bool m_bottomUp = false;                      // the negotiated type has its last row first
    corvane::vcam::FramePacer m_pacer;            // schedule from the start of play or the last rate change
    std::int64_t m_lastSampleQpc = 0;             // when the last sample went out; 0 none in this run
    bool m_followingWriter = false;               // the last sample waited for the writer's frame
    corvane::vcam::WriterWatch m_writerWatch;     // whether the queue's writer still publishes
    WriterProcess m_writerProcess;                // the writer's process, as the header names it
    bool m_writerLive = false;                    // the verdict at the last sample
    // The format a client set through SetFormat: connections use it alone.
    std::optional<corvane::vcam::VideoFormat> m_clientFormat;
};
