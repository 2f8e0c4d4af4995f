// The filter in a running graph (source -> sample grabber -> null renderer):
// the fallback image while no writer runs, the writer's frames with their
// colours and sample times once it fills the queue, the cache, a damaged
// header, and the RGB24 layouts.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/virtual_camera/wine/wine_check.h"
#include "tests/virtual_camera/wine/wine_support.h"
#include "virtual_camera/common/shared_queue.h"
#include "virtual_camera/writer/queue_writer.h"

using namespace winetest;

namespace {

constexpr CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11d3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr DWORD kGateTimeoutMs = 30000;

// Colours as (Y, U, V) and the blue, green, red they convert to.
constexpr std::uint8_t kGreyish[3] = {100, 127, 129};  // 98, 100, 101
constexpr std::uint8_t kOrange[3] = {200, 90, 160};    // 132, 191, 244
constexpr std::uint8_t kBlack16[3] = {16, 128, 128};   // 16, 16, 16

struct Bgr {
    int b, g, r;
    bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};
std::ostream& operator<<(std::ostream& out, const Bgr& c) { return out << c.b << "," << c.g << "," << c.r; }

// Samples seen by the grabber, on the stream thread. A gate holds the stream
// thread at a chosen sample until the test lets it go, so that the test can
// change the queue between two samples.
class Grabber : public ISampleGrabberCB {
public:
    struct Sample {
        REFERENCE_TIME start, stop;
        long length;
        char mark;          // what Classify's function saw in it ('-' without one)
        ULONGLONG arrived;  // GetTickCount64 when it came
    };

    Grabber() : reached_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), resume_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Grabber() {
        SetEvent(resume_);
        CloseHandle(reached_);
        CloseHandle(resume_);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
        BYTE* data = nullptr;
        REFERENCE_TIME start = 0, stop = 0;
        sample->GetPointer(&data);
        sample->GetTime(&start, &stop);
        const long length = sample->GetActualDataLength();
        std::size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_.assign(data, data + length);
            samples_.push_back({start, stop, length, classify_ ? classify_(last_) : '-', GetTickCount64()});
            count = samples_.size();
        }
        if (count == gate_at_ || hold_next_.exchange(false)) {
            SetEvent(reached_);
            WaitForSingleObject(resume_, kGateTimeoutMs);
        }
        return S_OK;
    }

    // Holds the stream thread once the sample count reaches `count`.
    void GateAt(std::size_t count) {
        ResetEvent(reached_);
        ResetEvent(resume_);
        gate_at_ = count;
    }
    // Holds the stream thread at the next sample.
    void GateNext() {
        ResetEvent(reached_);
        ResetEvent(resume_);
        hold_next_ = true;
    }
    bool WaitGate() { return WaitForSingleObject(reached_, kGateTimeoutMs) == WAIT_OBJECT_0; }
    void Open() { SetEvent(resume_); }

    // Marks every later sample with what `classify` sees in it.
    void Classify(std::function<char(const std::vector<BYTE>&)> classify) {
        std::lock_guard<std::mutex> lock(mutex_);
        classify_ = std::move(classify);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size();
    }
    std::vector<Sample> Samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    std::vector<BYTE> Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    // Waits for a sample (after `after` samples) whose bytes satisfy `pred`.
    template <class Pred>
    bool WaitForFrame(std::size_t after, Pred pred) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return samples_.size() > after && pred(last_);
        });
    }

private:
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::vector<BYTE> last_;
    std::function<char(const std::vector<BYTE>&)> classify_;
    std::size_t gate_at_ = 0;
    std::atomic<bool> hold_next_{false};
    HANDLE reached_;
    HANDLE resume_;
};

Bgr PixelAt(const std::vector<BYTE>& frame, int stride, int bytes_per_pixel, int row, int column) {
    const std::size_t at = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column) * bytes_per_pixel;
    if (at + 3 > frame.size()) return {-1, -1, -1};
    return {frame[at], frame[at + 1], frame[at + 2]};
}

Com<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION direction) {
    Com<IPin> found;
    Com<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Out()))) return found;
    for (;;) {
        Com<IPin> pin;
        if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction) {
            pin->QueryInterface(IID_IPin, found.OutVoid());
            break;
        }
    }
    return found;
}

// Corvane (found as a video input device) -> sample grabber, free running (no
// reference clock). The grabber's output stays unconnected: connecting it
// has Wine's grabber reconnect its input with a type of its own choosing.
struct Graph {
    Com<IGraphBuilder> builder;
    Com<IBaseFilter> source;
    Com<IMediaControl> control;
    Com<IAMStreamConfig> config;
    Grabber grabber;

    // `set_format`, when given, goes to IAMStreamConfig::SetFormat before the
    // pins are connected (as a video program chooses a size); `connect_with`
    // is the type the connection is asked for, none by default.
    explicit Graph(const GUID& subtype, const AM_MEDIA_TYPE* connect_with = nullptr,
                   const AM_MEDIA_TYPE* set_format = nullptr) {
        REQUIRE(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                           builder.OutVoid())));
        Com<IMoniker> device;
        REQUIRE(CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane", device.Out()) == 1);
        REQUIRE(SUCCEEDED(device->BindToObject(nullptr, nullptr, IID_IBaseFilter, source.OutVoid())));
        REQUIRE(SUCCEEDED(builder->AddFilter(source.get(), L"Corvane")));

        Com<IBaseFilter> grab;
        REQUIRE(SUCCEEDED(CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           grab.OutVoid())));
        REQUIRE(SUCCEEDED(builder->AddFilter(grab.get(), L"Grabber")));
        Com<ISampleGrabber> sg;
        REQUIRE(SUCCEEDED(grab->QueryInterface(IID_ISampleGrabber, sg.OutVoid())));
        AM_MEDIA_TYPE want{};
        want.majortype = MEDIATYPE_Video;
        want.subtype = subtype;
        REQUIRE(SUCCEEDED(sg->SetMediaType(&want)));
        sg->SetBufferSamples(FALSE);
        sg->SetOneShot(FALSE);
        REQUIRE(SUCCEEDED(sg->SetCallback(&grabber, 0)));

        Com<IPin> out;
        REQUIRE(SUCCEEDED(source->FindPin(L"Output", out.Out())));
        REQUIRE(SUCCEEDED(out->QueryInterface(IID_IAMStreamConfig, config.OutVoid())));
        if (set_format != nullptr) {
            AM_MEDIA_TYPE copy = *set_format;
            REQUIRE(config->SetFormat(&copy) == S_OK);
        }
        Com<IPin> grab_in = FirstPin(grab.get(), PINDIR_INPUT);
        REQUIRE(SUCCEEDED(builder->ConnectDirect(out.get(), grab_in.get(), connect_with)));

        Com<IMediaFilter> timing;
        REQUIRE(SUCCEEDED(builder->QueryInterface(IID_IMediaFilter, timing.OutVoid())));
        timing->SetSyncSource(nullptr);
        REQUIRE(SUCCEEDED(builder->QueryInterface(IID_IMediaControl, control.OutVoid())));
    }
    ~Graph() {
        grabber.Open();
        if (control) control->Stop();
    }
    void Run() { REQUIRE(SUCCEEDED(control->Run())); }
    void Stop() {
        grabber.Open();
        REQUIRE(SUCCEEDED(control->Stop()));
    }
};

struct StreamFixture {
    Apartment mta{COINIT_MULTITHREADED};
    FilterLibrary dll;
    StreamFixture() {
        REQUIRE(dll.handle() != nullptr);
        REQUIRE(SUCCEEDED(dll.Call("DllRegisterServer")));
    }
};

bool LogHas(const std::string& text, std::size_t from = 0) { return ReadLogFile().find(text, from) != std::string::npos; }

// The fallback gradient: top row (25, 25, 38), bottom row (12, 12, 25).
constexpr Bgr kGradientTop{25, 25, 38};
constexpr Bgr kGradientBottom{12, 12, 25};

}  // namespace

WINE_TEST(stream, fallback_then_writer_frames_cache_and_damaged_header) {
    StreamFixture f;
    const std::size_t log_start = ReadLogFile().size();
    Graph graph(MEDIASUBTYPE_RGB32);
    constexpr int kStride = 1280 * 4;

    // No writer: the fallback image, sample times 250000 apart from 0.
    graph.grabber.GateAt(5);
    graph.Run();
    REQUIRE(graph.grabber.WaitGate());
    {
        const std::vector<Grabber::Sample> samples = graph.grabber.Samples();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            CHECK_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 250000);
            CHECK_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 250000);
            CHECK_EQ(samples[i].length, 3686400L);
        }
        const std::vector<BYTE> frame = graph.grabber.Last();
        CHECK_EQ(PixelAt(frame, kStride, 4, 0, 0), kGradientTop);
        CHECK_EQ(PixelAt(frame, kStride, 4, 0, 1279), kGradientTop);
        CHECK_EQ(PixelAt(frame, kStride, 4, 719, 640), kGradientBottom);
        CHECK_EQ(frame[3], 255);  // opaque
    }
    // The format cannot change while the graph runs.
    {
        std::vector<BYTE> keep;
        AM_MEDIA_TYPE* now = nullptr;
        REQUIRE(graph.config->GetFormat(&now) == S_OK);
        CHECK_EQ(Hr{graph.config->SetFormat(now)}, Hr{VFW_E_WRONG_STATE});
        CoTaskMemFree(now->pbFormat);
        CoTaskMemFree(now);
    }

    // A writer that has not started: noticed at the next sample, still the fallback.
    QueueWriter writer(1280, 720, 333333);
    REQUIRE(writer.ok());
    graph.grabber.Open();
    CHECK(WaitFor([&] { return LogHas("[Corvane] Frame 100: Using fallback (no new data)", log_start); }));
    CHECK(LogHas("[Corvane] Opened shared memory: 1280x720", log_start));

    // The writer's first frame: mirrored colours, then the header's rate (30 fps).
    graph.grabber.GateNext();
    REQUIRE(graph.grabber.WaitGate());
    const std::size_t at_ready = graph.grabber.Count();
    writer.Publish(1, kGreyish, kOrange);
    graph.grabber.Open();
    const auto shows_writer = [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 360, 0) == Bgr{132, 191, 244};
    };
    REQUIRE(graph.grabber.WaitForFrame(at_ready, shows_writer));
    {
        const std::vector<BYTE> frame = graph.grabber.Last();
        // The right half of the picture shows on the left.
        CHECK_EQ(PixelAt(frame, kStride, 4, 0, 0), (Bgr{132, 191, 244}));
        CHECK_EQ(PixelAt(frame, kStride, 4, 719, 639), (Bgr{132, 191, 244}));
        CHECK_EQ(PixelAt(frame, kStride, 4, 0, 640), (Bgr{98, 100, 101}));
        CHECK_EQ(PixelAt(frame, kStride, 4, 719, 1279), (Bgr{98, 100, 101}));
    }
    CHECK(LogHas("[Corvane] Shared memory ready: 1280x720", log_start));
    CHECK(LogHas("[Corvane] Updated FPS from shared memory: 30 (30.00)", log_start));
    CHECK(WaitFor([&] { return graph.grabber.Count() > at_ready + 3; }));
    {
        const std::vector<Grabber::Sample> samples = graph.grabber.Samples();
        for (std::size_t i = at_ready; i < samples.size(); ++i) {
            CHECK_EQ(samples[i].stop - samples[i].start, 333333LL);
            CHECK_EQ(samples[i].start, samples[i - 1].stop);
        }
        AM_MEDIA_TYPE* now = nullptr;
        REQUIRE(graph.config->GetFormat(&now) == S_OK);
        CHECK_EQ(reinterpret_cast<VIDEOINFOHEADER*>(now->pbFormat)->AvgTimePerFrame, 333333LL);
        CoTaskMemFree(now->pbFormat);
        CoTaskMemFree(now);
    }
    // The same index repeats the frame from the cache; the statistics line says so.
    CHECK(WaitFor([&] { return ReadLogFile().find(" cached=", log_start) != std::string::npos; }));

    // A header whose picture does not fit the mapping: no new frame, the stream goes on.
    graph.grabber.GateNext();
    REQUIRE(graph.grabber.WaitGate());
    std::size_t at = graph.grabber.Count();
    writer.header()->cx = 100000;
    writer.header()->frame_index = 2;
    graph.grabber.Open();
    CHECK(graph.grabber.WaitForFrame(at, [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 0, 0) == kGradientTop;
    }));

    // Back in order with a new frame.
    graph.grabber.GateNext();
    REQUIRE(graph.grabber.WaitGate());
    at = graph.grabber.Count();
    writer.header()->cx = 1280;
    writer.Publish(3, kBlack16, kBlack16);
    graph.grabber.Open();
    const auto shows_black16 = [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 100, 100) == Bgr{16, 16, 16};
    };
    CHECK(graph.grabber.WaitForFrame(at, shows_black16));

    // A writer that stops without a new index: its last frame gives way to
    // the fallback image at the next sample, and stays away when the state
    // turns ready again over the same index.
    const auto shows_fallback = [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 0, 0) == kGradientTop;
    };
    graph.grabber.GateNext();
    REQUIRE(graph.grabber.WaitGate());
    const std::size_t stopped_at = graph.grabber.Count();
    graph.grabber.Classify(
        [shows_fallback](const std::vector<BYTE>& frame) { return shows_fallback(frame) ? 'F' : 'L'; });
    writer.SetState(0);
    graph.grabber.Open();
    CHECK(graph.grabber.WaitForFrame(stopped_at, shows_fallback));
    writer.SetState(corvane::vcam::kQueueStateReady);
    CHECK(graph.grabber.WaitForFrame(graph.grabber.Count() + 3, shows_fallback));
    {
        const std::vector<Grabber::Sample> samples = graph.grabber.Samples();
        std::string marks;
        for (std::size_t i = stopped_at; i < samples.size(); ++i) marks += samples[i].mark;
        CHECK_EQ(marks, std::string(marks.size(), 'F'));
    }
    graph.grabber.Classify(nullptr);
    writer.SetState(0);
    graph.Stop();
    CHECK(LogHas("[Corvane] Stream thread destroyed", log_start));

    // A new run with the writer stopped shows the fallback image too.
    at = graph.grabber.Count() + 2;
    graph.Run();
    CHECK(graph.grabber.WaitForFrame(at, shows_fallback));
    graph.Stop();
}

WINE_TEST(stream, the_format_a_client_set_is_the_one_it_connects_with_and_receives) {
    // A 1280x720 writer's picture (left half orange, right half greyish),
    // letterboxed into whatever size the client set before connecting.
    StreamFixture f;
    QueueWriter writer(1280, 720, 0);
    REQUIRE(writer.ok());
    writer.Publish(1, kGreyish, kOrange);
    struct Case {
        const GUID* subtype;
        LONG width, height;
        WORD bits;
        int band;  // black rows above and below the 16:9 picture
    };
    const Case cases[] = {
        {&MEDIASUBTYPE_RGB32, 640, -480, 32, 60},
        {&MEDIASUBTYPE_RGB32, 320, -240, 32, 30},
        {&MEDIASUBTYPE_RGB32, 1920, -1080, 32, 0},
        {&MEDIASUBTYPE_RGB24, 640, -480, 24, 60},
    };
    for (const Case& c : cases) {
        const int width = c.width, height = -c.height, bytes_per_pixel = c.bits / 8;
        const int stride = (width * bytes_per_pixel + 3) / 4 * 4;
        std::vector<BYTE> block;
        // The image size a client copies from the offered 1280x720 type.
        const AM_MEDIA_TYPE set = VideoType(*c.subtype, c.width, c.height, c.bits, 3686400, block);
        Graph graph(*c.subtype, nullptr, &set);
        AM_MEDIA_TYPE connected{};
        Com<IPin> out;
        REQUIRE(SUCCEEDED(graph.source->FindPin(L"Output", out.Out())));
        REQUIRE(SUCCEEDED(out->ConnectionMediaType(&connected)));
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
        CHECK_EQ(vih->bmiHeader.biWidth, c.width);
        CHECK_EQ(vih->bmiHeader.biHeight, c.height);
        CHECK_EQ(static_cast<long>(vih->bmiHeader.biSizeImage), static_cast<long>(stride) * height);
        CHECK(connected.subtype == *c.subtype);
        CoTaskMemFree(connected.pbFormat);

        graph.Run();
        REQUIRE(graph.grabber.WaitForFrame(0, [&](const std::vector<BYTE>& frame) {
            return frame.size() >= static_cast<std::size_t>(stride) * height &&
                   PixelAt(frame, stride, bytes_per_pixel, height / 2, width / 4) == Bgr{132, 191, 244};
        }));
        graph.Stop();
        const std::vector<BYTE> frame = graph.grabber.Last();
        CHECK_EQ(frame.size(), static_cast<std::size_t>(stride) * height);
        // Mirrored: the orange right half on the left; black bands.
        CHECK_EQ(PixelAt(frame, stride, bytes_per_pixel, c.band + 2, 2), (Bgr{132, 191, 244}));
        CHECK_EQ(PixelAt(frame, stride, bytes_per_pixel, height - c.band - 3, width - 3), (Bgr{98, 100, 101}));
        if (c.band > 0) {
            CHECK_EQ(PixelAt(frame, stride, bytes_per_pixel, c.band / 2, width / 2), (Bgr{0, 0, 0}));
            CHECK_EQ(PixelAt(frame, stride, bytes_per_pixel, height - 1 - c.band / 2, width / 2), (Bgr{0, 0, 0}));
        }
    }
}

WINE_TEST(stream, rgb24_top_down_fills_the_picture) {
    StreamFixture f;
    std::vector<BYTE> block;
    const AM_MEDIA_TYPE mt = VideoType(MEDIASUBTYPE_RGB24, 640, -480, 24, 921600, block);

    Graph graph(MEDIASUBTYPE_RGB24, &mt);
    graph.Run();
    REQUIRE(WaitFor([&] { return graph.grabber.Count() >= 2; }));
    graph.Stop();
    const std::vector<BYTE> frame = graph.grabber.Last();
    REQUIRE(frame.size() == 921600);
    CHECK_EQ(PixelAt(frame, 1920, 3, 0, 0), kGradientTop);
    CHECK_EQ(PixelAt(frame, 1920, 3, 0, 639), kGradientTop);
    CHECK_EQ(PixelAt(frame, 1920, 3, 479, 0), kGradientBottom);
    CHECK_EQ(PixelAt(frame, 1920, 3, 479, 639), kGradientBottom);
}

WINE_TEST(stream, rgb24_bottom_up_padded_rows) {
    StreamFixture f;
    QueueWriter writer(322, 240, 0);  // same size as the pin: no scaling
    REQUIRE(writer.ok());
    writer.Publish(1, kGreyish, kOrange);

    constexpr int kStride = 968;  // 322 * 3 rounded up to 4
    std::vector<BYTE> block;
    const AM_MEDIA_TYPE mt = VideoType(MEDIASUBTYPE_RGB24, 322, 240, 24, 0, block);  // no image size given

    Graph graph(MEDIASUBTYPE_RGB24, &mt);
    graph.Run();
    REQUIRE(graph.grabber.WaitForFrame(0, [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 3, 0, 0) == Bgr{132, 191, 244};
    }));
    graph.Stop();
    const std::vector<BYTE> frame = graph.grabber.Last();
    REQUIRE(frame.size() == static_cast<std::size_t>(kStride) * 240);
    // Mirrored: the right half of the picture on the left (away from the
    // middle, where a chroma pair straddles the two colours).
    CHECK_EQ(PixelAt(frame, kStride, 3, 0, 100), (Bgr{132, 191, 244}));
    CHECK_EQ(PixelAt(frame, kStride, 3, 239, 250), (Bgr{98, 100, 101}));
    CHECK_EQ(PixelAt(frame, kStride, 3, 239, 321), (Bgr{98, 100, 101}));
    CHECK(frame[966] == 0 && frame[967] == 0);  // row padding
}

WINE_TEST(stream, rgb24_bottom_up_fallback_rows_are_flipped) {
    StreamFixture f;
    std::vector<BYTE> block;
    const AM_MEDIA_TYPE mt = VideoType(MEDIASUBTYPE_RGB24, 322, 240, 24, 0, block);

    Graph graph(MEDIASUBTYPE_RGB24, &mt);
    graph.Run();
    REQUIRE(WaitFor([&] { return graph.grabber.Count() >= 2; }));
    graph.Stop();
    const std::vector<BYTE> frame = graph.grabber.Last();
    REQUIRE(frame.size() == 968u * 240);
    CHECK_EQ(PixelAt(frame, 968, 3, 0, 0), kGradientBottom);    // the last image row comes first
    CHECK_EQ(PixelAt(frame, 968, 3, 239, 0), kGradientTop);
}

namespace {

// Publishes one frame through the session's queue writer: the left half of
// the picture in `left`, the right half in `right` (R, G, B).
void PublishHalves(corvane::vcam::QueueWriter& writer, const std::uint8_t left[3], const std::uint8_t right[3]) {
    const int w = writer.width();
    const int h = writer.height();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(&rgb[(static_cast<std::size_t>(y) * w + x) * 3], x < w / 2 ? left : right, 3);
    corvane::vcam::rgb_to_nv12_exact(rgb.data(), static_cast<std::size_t>(w) * 3, w, h, writer.next_picture());
    writer.publish();
}

bool Near(const Bgr& got, const std::uint8_t rgb[3]) {
    return std::abs(got.r - rgb[0]) <= 2 && std::abs(got.g - rgb[1]) <= 2 && std::abs(got.b - rgb[2]) <= 2;
}

std::string RefusalOf(int width, int height) {
    try {
        corvane::vcam::QueueWriter writer(width, height, 30.0, "OBSVirtualCamVideo");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A session ends and the next one starts while a video program still holds
// the camera: the queue the program keeps open is taken over and its frames
// arrive again; another size, or a second writer at once, is refused.
WINE_TEST(stream, session_writer_restarts_while_the_camera_is_held) {
    StreamFixture f;
    Graph graph(MEDIASUBTYPE_RGB32);
    constexpr int kStride = 1280 * 4;
    constexpr std::uint8_t kRed[3] = {200, 30, 40};
    constexpr std::uint8_t kBlue[3] = {20, 60, 210};
    constexpr std::uint8_t kGreen[3] = {40, 180, 70};
    constexpr std::uint8_t kWhite[3] = {230, 230, 230};
    const auto shows = [&](const std::uint8_t left[3], const std::uint8_t right[3]) {
        // Mirrored: the picture's right half is on the client's left.
        return [=](const std::vector<BYTE>& frame) {
            return Near(PixelAt(frame, kStride, 4, 360, 100), right) && Near(PixelAt(frame, kStride, 4, 360, 1180), left);
        };
    };
    graph.Run();
    REQUIRE(graph.grabber.WaitForFrame(0, [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 0, 0) == kGradientTop;
    }));

    auto first = std::make_unique<corvane::vcam::QueueWriter>(1280, 720, 30.0, "OBSVirtualCamVideo");
    CHECK(!first->reused());
    PublishHalves(*first, kRed, kBlue);
    REQUIRE(graph.grabber.WaitForFrame(graph.grabber.Count(), shows(kRed, kBlue)));
    CHECK(RefusalOf(1280, 720).find("another program is publishing") != std::string::npos);
    first->close();

    // The ended writer's last frame gives way to the fallback image.
    const auto shows_fallback = [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 0, 0) == kGradientTop;
    };
    CHECK(graph.grabber.WaitForFrame(graph.grabber.Count(), shows_fallback));

    // The camera is still held: the next session's writer takes the queue
    // over; until its first frame the camera still shows the fallback image,
    // never the former writer's picture.
    corvane::vcam::QueueWriter second(1280, 720, 30.0, "OBSVirtualCamVideo");
    CHECK(second.reused());
    CHECK(graph.grabber.WaitForFrame(graph.grabber.Count() + 3, shows_fallback));
    std::size_t at = graph.grabber.Count();
    PublishHalves(second, kGreen, kWhite);
    CHECK(graph.grabber.WaitForFrame(at, shows(kGreen, kWhite)));
    PublishHalves(second, kBlue, kRed);
    CHECK(graph.grabber.WaitForFrame(graph.grabber.Count(), shows(kBlue, kRed)));
    second.close();

    // A layout the holder's reader cannot follow is refused, saying why.
    const std::string smaller = RefusalOf(640, 480);
    CHECK(smaller.find("held open by a video program with frames of 1280x720") != std::string::npos);
    const std::string larger = RefusalOf(1920, 1080);
    CHECK(larger.find("held open by a video program with room for") != std::string::npos);
    std::printf("refused: %s\nrefused: %s\n", smaller.c_str(), larger.c_str());
    graph.Stop();
}

namespace {

// The session's queue writer in a process of its own (vcam_publish.exe beside
// this program), publishing a picture of two halves at `fps` until it is
// killed or `stop_file` exists. Killed with the object, should a failed check
// leave it running.
class Publisher {
public:
    Publisher(int fps, const std::uint8_t left[3], const std::uint8_t right[3], const std::wstring& stop_file) {
        const auto colour = [](const std::uint8_t rgb[3]) {
            return std::to_wstring(rgb[0]) + L"," + std::to_wstring(rgb[1]) + L"," + std::to_wstring(rgb[2]);
        };
        std::wstring command = L"\"" + PathBeside(L"vcam_publish.exe") + L"\" " + std::to_wstring(fps) + L" 600 " +
                               colour(left) + L" " + colour(right) + L" \"" + stop_file + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            process_ = info.hProcess;
            CloseHandle(info.hThread);
        }
    }
    ~Publisher() {
        if (process_ == nullptr) return;
        Kill();
        CloseHandle(process_);
    }
    bool ok() const { return process_ != nullptr; }
    // Ends the process at once, as the task manager does: no code of it runs.
    void Kill() {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, kGateTimeoutMs);
    }
    // Waits for the process to end; its exit code.
    DWORD Wait() {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process_, kGateTimeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
        return code;
    }

private:
    HANDLE process_ = nullptr;
};

}  // namespace

// A session's writer in its own process: the camera shows its picture while
// it runs; once it is killed (it cannot say so in the queue), or once it ends
// and closes the queue, the fallback image within a second, counted in
// samples at the writer's rate; then the next writer's picture, and never the
// former one's again.
WINE_TEST(stream, a_killed_or_ended_writer_process_gives_way_to_the_fallback_image) {
    StreamFixture f;
    Graph graph(MEDIASUBTYPE_RGB32);
    constexpr int kStride = 1280 * 4;
    constexpr int kFps = 30;
    constexpr std::uint8_t kRed[3] = {200, 30, 40};
    constexpr std::uint8_t kBlue[3] = {20, 60, 210};
    constexpr std::uint8_t kGreen[3] = {40, 180, 70};
    constexpr std::uint8_t kWhite[3] = {230, 230, 230};
    const auto shows = [](const std::uint8_t left[3], const std::uint8_t right[3]) {
        return [=](const std::vector<BYTE>& frame) {
            return Near(PixelAt(frame, kStride, 4, 360, 100), right) &&
                   Near(PixelAt(frame, kStride, 4, 360, 1180), left);
        };
    };
    const auto shows_fallback = [](const std::vector<BYTE>& frame) {
        return PixelAt(frame, kStride, 4, 0, 0) == kGradientTop;
    };
    // Each sample marked: the fallback image, the first or second writer's
    // picture, or anything else.
    graph.grabber.Classify([=](const std::vector<BYTE>& frame) {
        if (shows_fallback(frame)) return 'F';
        if (shows(kRed, kBlue)(frame)) return '1';
        if (shows(kGreen, kWhite)(frame)) return '2';
        return 'x';
    });
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring stop_file =
        std::wstring(temp) + L"corvane_stream_test_stop_" + std::to_wstring(GetCurrentProcessId());
    DeleteFileW(stop_file.c_str());
    graph.Run();

    struct Run {
        const char* how;
        const std::uint8_t* left;
        const std::uint8_t* right;
        char mark;
        bool kill;
    };
    const Run runs[] = {{"killed", kRed, kBlue, '1', true}, {"ended", kGreen, kWhite, '2', false}};
    for (const Run& run : runs) {
        Publisher writer(kFps, run.left, run.right, stop_file);
        REQUIRE(writer.ok());
        const std::size_t before = graph.grabber.Count();
        REQUIRE(graph.grabber.WaitForFrame(before, shows(run.left, run.right)));
        // A second of the live picture, then the end.
        CHECK(WaitFor([&] { return graph.grabber.Count() > before + kFps; }));
        const std::size_t ended_at = graph.grabber.Count();
        const ULONGLONG ended_ms = GetTickCount64();
        if (run.kill) {
            writer.Kill();
        } else {
            CloseHandle(CreateFileW(stop_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            CHECK_EQ(writer.Wait(), 0ul);
        }
        CHECK(graph.grabber.WaitForFrame(ended_at, shows_fallback));
        DeleteFileW(stop_file.c_str());

        // Marks from this writer's start: fallback images until its first
        // frame, its picture while it runs, then the fallback image alone.
        const std::vector<Grabber::Sample> samples = graph.grabber.Samples();
        std::string marks;
        for (std::size_t i = before; i < samples.size(); ++i) marks += samples[i].mark;
        const std::size_t first_live = marks.find(run.mark);
        const std::size_t fallback = marks.find('F', first_live);
        REQUIRE(first_live != std::string::npos && fallback != std::string::npos);
        CHECK(marks.find_first_not_of('F') == first_live);
        CHECK(marks.find_first_not_of(run.mark, first_live) == fallback);
        CHECK(marks.find_first_not_of('F', fallback) == std::string::npos);
        CHECK(before + fallback >= ended_at);  // never while it ran
        const std::size_t samples_after = before + fallback - ended_at;
        CHECK(samples_after <= static_cast<std::size_t>(kFps));  // within a second of frames
        std::printf("writer %s: the fallback image %zu samples, %llu ms after its end\n", run.how, samples_after,
                    static_cast<unsigned long long>(samples[before + fallback].arrived - ended_ms));
    }
    graph.Stop();
}

int main(int argc, char** argv) { return winetest::RunAll(argc, argv); }
