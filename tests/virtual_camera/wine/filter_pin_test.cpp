// The filter's pin seen through COM: interfaces, offered media types,
// IAMStreamConfig, IKsPropertySet, and the log lines of its life.
#include <windows.h>
#include <dshow.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/virtual_camera/wine/wine_check.h"
#include "tests/virtual_camera/wine/wine_support.h"

using namespace winetest;

namespace {

// Common start for the tests that need a live pin. Members are destroyed in reverse order, so the
// three interface pointers go first, then the library whose code they call, and the apartment
// last. Keep that order when adding members: a new interface pointer belongs below dll.
struct PinFixture {
    Apartment mta{COINIT_MULTITHREADED};
    FilterLibrary dll;
    Com<IBaseFilter> filter;
    Com<IPin> pin;
    Com<IAMStreamConfig> config;

    // Each step needs the one before it, so REQUIRE is used here rather than CHECK.
    PinFixture() {
        REQUIRE(dll.handle() != nullptr);
        REQUIRE(SUCCEEDED(dll.CreateFilter(filter.Out())));
        REQUIRE(SUCCEEDED(filter->FindPin(L"Output", pin.Out())));
        REQUIRE(SUCCEEDED(pin->QueryInterface(IID_IAMStreamConfig, config.OutVoid())));
    }
};

// The cast checks nothing: pbFormat must be non-null and hold a whole VIDEOINFOHEADER. The
// reference points into the media type's own block, so it is dead once Free has run.
const VIDEOINFOHEADER& Vih(const AM_MEDIA_TYPE& mt) { return *reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat); }

// Releases a media type the callee allocated: the format block and the structure are separate COM
// task allocations, and pUnk is a counted reference. The block must go before the structure that
// holds its pointer. Null is accepted, which width_of relies on.
void Free(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    CoTaskMemFree(mt->pbFormat);
    if (mt->pUnk != nullptr) mt->pUnk->Release();
    CoTaskMemFree(mt);
}

}  // namespace

WINE_TEST(pin, interfaces) {
    PinFixture f;
    // Every interface of the pin answers for the pin's IUnknown.
    Com<IUnknown> identity;
    // COM identity rule: asking any interface of one object for IID_IUnknown must give the same
    // pointer, so this one is the reference value for the loop below.
    REQUIRE(SUCCEEDED(f.pin->QueryInterface(IID_IUnknown, identity.OutVoid())));
    const IID found[] = {IID_IAMStreamConfig, IID_IKsPropertySet, IID_IPin, IID_IQualityControl, IID_IUnknown};
    for (const IID& iid : found) {
        Com<IUnknown> part;
        // The query starts from config, not from pin, so it also shows that the other interfaces
        // can be reached from IAMStreamConfig.
        CHECK_EQ(Hr{f.config->QueryInterface(iid, part.OutVoid())}, Hr{S_OK});
        Com<IUnknown> again;
        if (part) CHECK(SUCCEEDED(part->QueryInterface(IID_IUnknown, again.OutVoid())) && again.get() == identity.get());
    }
    const IID missing[] = {IID_IBaseFilter, IID_IMemInputPin, IID_IPersist, IID_IMediaSeeking};
    for (const IID& iid : missing) {
        // A non-null start value makes the check below meaningful: out can only be null afterwards
        // if QueryInterface cleared it on failure.
        void* out = reinterpret_cast<void*>(1);
        CHECK_EQ(Hr{f.pin->QueryInterface(iid, &out)}, Hr{E_NOINTERFACE});
        CHECK(out == nullptr);
    }
    CHECK_EQ(Hr{f.pin->QueryInterface(IID_IPin, nullptr)}, Hr{E_POINTER});

    Com<IQualityControl> quality;
    REQUIRE(SUCCEEDED(f.pin->QueryInterface(IID_IQualityControl, quality.OutVoid())));
    CHECK_EQ(Hr{quality->Notify(f.filter.get(), Quality{})}, Hr{E_NOTIMPL});
}

WINE_TEST(pin, offered_media_types) {
    PinFixture f;
    struct Expected {
        LONG width, height;
        const GUID* subtype;
        WORD bits;
        DWORD image;
    };
    // Rows are in enumeration order, all RGB32 sizes before the RGB24 ones, and the loop compares
    // them one by one. The image size is width * height * bytes per pixel: 1280 * 720 * 4 =
    // 3686400, and 1280 * 720 * 3 = 2764800. None of these RGB24 rows needs padding, as each width
    // times 3 is already a multiple of 4.
    const Expected table[] = {
        {1280, 720, &MEDIASUBTYPE_RGB32, 32, 3686400}, {640, 480, &MEDIASUBTYPE_RGB32, 32, 1228800},
        {1920, 1080, &MEDIASUBTYPE_RGB32, 32, 8294400}, {320, 240, &MEDIASUBTYPE_RGB32, 32, 307200},
        {1280, 720, &MEDIASUBTYPE_RGB24, 24, 2764800}, {640, 480, &MEDIASUBTYPE_RGB24, 24, 921600},
        {1920, 1080, &MEDIASUBTYPE_RGB24, 24, 6220800}, {320, 240, &MEDIASUBTYPE_RGB24, 24, 230400},
    };
    Com<IEnumMediaTypes> types;
    REQUIRE(SUCCEEDED(f.pin->EnumMediaTypes(types.Out())));
    for (const Expected& e : table) {
        AM_MEDIA_TYPE* mt = nullptr;
        REQUIRE(types->Next(1, &mt, nullptr) == S_OK);
        CHECK(mt->majortype == MEDIATYPE_Video && mt->subtype == *e.subtype && mt->formattype == FORMAT_VideoInfo);
        CHECK(mt->bFixedSizeSamples && !mt->bTemporalCompression);
        CHECK_EQ(mt->lSampleSize, static_cast<ULONG>(e.image));
        // 88 is the size of VIDEOINFOHEADER, 48 bytes ahead of the 40-byte bitmap header. This has
        // to hold before Vih reads through the pointer.
        REQUIRE(mt->cbFormat == 88 && mt->pbFormat != nullptr);
        const VIDEOINFOHEADER& vih = Vih(*mt);
        // Frame times count units of 100 ns: 250000 is 25 ms, or 40 frames per second.
        CHECK_EQ(vih.AvgTimePerFrame, 250000LL);
        CHECK_EQ(vih.bmiHeader.biSize, 40UL);
        CHECK_EQ(vih.bmiHeader.biWidth, e.width);
        // A negative height marks a top-down image, first row first.
        CHECK_EQ(vih.bmiHeader.biHeight, -e.height);
        CHECK_EQ(vih.bmiHeader.biBitCount, e.bits);
        CHECK_EQ(vih.bmiHeader.biCompression, static_cast<DWORD>(BI_RGB));
        CHECK_EQ(vih.bmiHeader.biSizeImage, e.image);
        Free(mt);
    }
    AM_MEDIA_TYPE* past = nullptr;
    // All eight types have been taken, so the ninth request reports the end with S_FALSE, which is
    // still a success code.
    CHECK_EQ(Hr{types->Next(1, &past, nullptr)}, Hr{S_FALSE});
}

WINE_TEST(pin, enumerators_keep_their_position) {
    PinFixture f;
    // The media types: several at once, a clone at the same position, Skip
    // and Next running past the end, Reset.
    const auto width_of = [](AM_MEDIA_TYPE* mt) {
        // The width is copied out before Free destroys the block it lives in. A null type gives
        // -1, which matches none of the expected widths.
        const LONG width = mt != nullptr ? Vih(*mt).bmiHeader.biWidth : -1;
        Free(mt);
        return width;
    };
    Com<IEnumMediaTypes> types;
    REQUIRE(SUCCEEDED(f.pin->EnumMediaTypes(types.Out())));
    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    // The fetched count may be omitted only when a single item is asked for. The next call still
    // starts at 1280, so the refused call did not move the position.
    CHECK_EQ(Hr{types->Next(2, got, nullptr)}, Hr{E_POINTER});
    CHECK_EQ(Hr{types->Next(3, got, &fetched)}, Hr{S_OK});
    CHECK_EQ(fetched, 3ul);
    CHECK_EQ(width_of(got[0]), 1280L);
    CHECK_EQ(width_of(got[1]), 640L);
    CHECK_EQ(width_of(got[2]), 1920L);
    Com<IEnumMediaTypes> clone;
    REQUIRE(types->Clone(clone.Out()) == S_OK);
    AM_MEDIA_TYPE* one = nullptr;
    REQUIRE(clone->Next(1, &one, nullptr) == S_OK);
    CHECK_EQ(width_of(one), 320L);  // position 3
    // The clone's Next left this enumerator at 3, so skipping three lands on 6, the RGB24
    // 1920x1080 type.
    CHECK_EQ(Hr{types->Skip(3)}, Hr{S_OK});
    CHECK_EQ(Hr{types->Next(3, got, &fetched)}, Hr{S_FALSE});  // positions 6 and 7 only
    CHECK_EQ(fetched, 2ul);
    CHECK_EQ(width_of(got[0]), 1920L);
    CHECK_EQ(width_of(got[1]), 320L);
    CHECK_EQ(Hr{types->Skip(1)}, Hr{S_FALSE});
    CHECK_EQ(Hr{types->Reset()}, Hr{S_OK});
    REQUIRE(types->Next(1, &one, nullptr) == S_OK);
    CHECK_EQ(width_of(one), 1280L);
    CHECK_EQ(Hr{clone->Skip(5)}, Hr{S_FALSE});  // four left after position 3

    // The pins: one, "Output".
    Com<IEnumPins> pins;
    REQUIRE(SUCCEEDED(f.filter->EnumPins(pins.Out())));
    IPin* out[2] = {};
    // Two are asked for and one exists: S_FALSE together with a count of 1, and only out[0] is
    // filled.
    CHECK_EQ(Hr{pins->Next(2, out, &fetched)}, Hr{S_FALSE});
    REQUIRE(fetched == 1ul);
    CHECK(out[0] == f.pin.get());
    // Next hands over a reference, and a raw array does not release it by itself.
    out[0]->Release();
    CHECK_EQ(Hr{pins->Next(1, out, &fetched)}, Hr{S_FALSE});
    CHECK_EQ(fetched, 0ul);
    CHECK_EQ(Hr{pins->Reset()}, Hr{S_OK});
    Com<IEnumPins> pins_clone;
    REQUIRE(pins->Clone(pins_clone.Out()) == S_OK);
    CHECK_EQ(Hr{pins->Skip(1)}, Hr{S_OK});
    CHECK_EQ(Hr{pins->Skip(1)}, Hr{S_FALSE});
    // Cloned just after Reset, this enumerator stands at 0, and the original's skips did not move
    // it. Skipping two of one pin runs past the end.
    CHECK_EQ(Hr{pins_clone->Skip(2)}, Hr{S_FALSE});
    CHECK_EQ(Hr{pins_clone->Reset()}, Hr{S_OK});
    Com<IPin> again;
    CHECK_EQ(Hr{pins_clone->Next(1, again.Out(), nullptr)}, Hr{S_OK});
    CHECK(again.get() == f.pin.get());
}

WINE_TEST(pin, stream_caps) {
    PinFixture f;
    int count = 0, size = 0;
    CHECK_EQ(Hr{f.config->GetNumberOfCapabilities(&count, &size)}, Hr{S_OK});
    // One capability per subtype, not one per offered size. 128 is the size of
    // VIDEO_STREAM_CONFIG_CAPS, the buffer GetStreamCaps fills.
    CHECK_EQ(count, 2);
    CHECK_EQ(size, 128);
    CHECK_EQ(Hr{f.config->GetNumberOfCapabilities(nullptr, &size)}, Hr{E_POINTER});

    for (int index = 0; index < 2; ++index) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        REQUIRE(f.config->GetStreamCaps(index, &mt, reinterpret_cast<BYTE*>(&caps)) == S_OK);
        CHECK(mt->subtype == (index == 0 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24));
        CHECK_EQ(mt->lSampleSize, index == 0 ? 3686400UL : 2764800UL);
        CHECK_EQ(Vih(*mt).AvgTimePerFrame, 250000LL);
        CHECK(caps.guid == FORMAT_VideoInfo);
        CHECK(caps.InputSize.cx == 1280 && caps.InputSize.cy == 720);
        CHECK(caps.MinOutputSize.cx == 320 && caps.MaxOutputSize.cy == 1080);
        // In 100 ns units, 166666 is about 60 frames per second and 10000000 is one frame per
        // second.
        CHECK_EQ(caps.MinFrameInterval, 166666LL);
        CHECK_EQ(caps.MaxFrameInterval, 10000000LL);
        // A 1280x720 RGB32 frame has 29491200 bits; the minimum equals 10 such frames and the
        // maximum 60. The RGB24 values are three quarters of these.
        CHECK_EQ(caps.MinBitsPerSecond, index == 0 ? 294912000L : 221184000L);
        CHECK_EQ(caps.MaxBitsPerSecond, index == 0 ? 1769472000L : 1327104000L);
        Free(mt);
    }
    // One past the end and one below zero. The answer is S_FALSE, which SUCCEEDED would accept, so
    // callers must compare with S_OK before using mt.
    for (int index : {2, -1}) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        CHECK_EQ(Hr{f.config->GetStreamCaps(index, &mt, reinterpret_cast<BYTE*>(&caps))}, Hr{S_FALSE});
        CHECK(mt == nullptr);
    }
}

WINE_TEST(pin, set_format_and_get_format) {
    PinFixture f;
    std::vector<BYTE> block;
    struct Refused {
        const char* what;
        AM_MEDIA_TYPE mt;
    };
    // The whole table is built before the loop runs, so each row needs a block of its own.
    std::vector<std::vector<BYTE>> blocks(6);
    // Each row breaks one rule. For the overflow row, 32768 * 16384 * 4 is exactly 2^31, one more
    // than a signed 32-bit integer can hold.
    const Refused refused[] = {
        {"YUY2", VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, 0, blocks[0])},
        {"zero width", VideoType(MEDIASUBTYPE_RGB32, 0, 480, 32, 0, blocks[1])},
        {"zero height", VideoType(MEDIASUBTYPE_RGB32, 640, 0, 32, 0, blocks[2])},
        {"negative width", VideoType(MEDIASUBTYPE_RGB32, -640, 480, 32, 0, blocks[3])},
        {"frame bytes reach 2^31", VideoType(MEDIASUBTYPE_RGB32, 32768, 16384, 32, 0, blocks[4])},
        {"short format block", VideoType(MEDIASUBTYPE_RGB24, 640, 480, 24, 0, blocks[5], 40)},
    };
    for (const Refused& r : refused) {
        AM_MEDIA_TYPE mt = r.mt;
        const HRESULT hr = f.config->SetFormat(&mt);
        // Names the failing row, since the check below compares only result codes.
        if (hr != E_INVALIDARG) std::printf("refused type '%s'\n", r.what);
        CHECK_EQ(Hr{hr}, Hr{E_INVALIDARG});
    }
    CHECK_EQ(Hr{f.config->SetFormat(nullptr)}, Hr{E_POINTER});

    // Refused types changed nothing.
    AM_MEDIA_TYPE* current = nullptr;
    REQUIRE(f.config->GetFormat(&current) == S_OK);
    CHECK_EQ(Vih(*current).bmiHeader.biWidth, 1280L);
    CHECK_EQ(Vih(*current).bmiHeader.biHeight, -720L);
    Free(current);

    // Any positive size is taken; RGB24 rows are padded to 4 bytes.
    AM_MEDIA_TYPE rgb24 = VideoType(MEDIASUBTYPE_RGB24, 322, -240, 24, 0, block);
    CHECK_EQ(Hr{f.config->SetFormat(&rgb24)}, Hr{S_OK});
    REQUIRE(f.config->GetFormat(&current) == S_OK);
    CHECK(current->subtype == MEDIASUBTYPE_RGB24);
    CHECK_EQ(Vih(*current).bmiHeader.biWidth, 322L);
    CHECK_EQ(Vih(*current).bmiHeader.biHeight, -240L);
    CHECK_EQ(Vih(*current).bmiHeader.biBitCount, 24);
    // 322 * 3 = 966 bytes, rounded up to 968 per row, times 240 rows gives 232320. The sign of the
    // height does not enter into the size.
    CHECK_EQ(Vih(*current).bmiHeader.biSizeImage, 968UL * 240);
    CHECK_EQ(current->lSampleSize, 968UL * 240);
    CHECK_EQ(Vih(*current).AvgTimePerFrame, 250000LL);  // the type's rate is not taken
    Free(current);

    // A bottom-up type is reported as bottom-up.
    AM_MEDIA_TYPE bottom_up = VideoType(MEDIASUBTYPE_RGB32, 800, 600, 32, 0, block);
    CHECK_EQ(Hr{f.config->SetFormat(&bottom_up)}, Hr{S_OK});
    REQUIRE(f.config->GetFormat(&current) == S_OK);
    CHECK_EQ(Vih(*current).bmiHeader.biHeight, 600L);
    CHECK_EQ(Vih(*current).bmiHeader.biSizeImage, 800UL * 600 * 4);
    Free(current);
    CHECK_EQ(Hr{f.config->GetFormat(nullptr)}, Hr{E_POINTER});
}

WINE_TEST(pin, property_set) {
    PinFixture f;
    Com<IKsPropertySet> props;
    REQUIRE(SUCCEEDED(f.pin->QueryInterface(IID_IKsPropertySet, props.OutVoid())));
    GUID category{};
    DWORD returned = 0;
    // A GUID takes 16 bytes, so a buffer of 15 is one byte short.
    CHECK_EQ(Hr{props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 15, &returned)},
             Hr{E_UNEXPECTED});
    CHECK_EQ(Hr{props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned)},
             Hr{S_OK});
    CHECK(category == PIN_CATEGORY_CAPTURE);
    CHECK_EQ(returned, 16UL);
    CHECK_EQ(Hr{props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 16, &returned)},
             Hr{E_POINTER});
    CHECK_EQ(Hr{props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, nullptr, 0, &category, 16, &returned)},
             Hr{E_PROP_SET_UNSUPPORTED});
    // A GUID that is no property set gets the same code as an unsupported property of a known set.
    CHECK_EQ(Hr{props->Get(MEDIATYPE_Video, 0, nullptr, 0, &category, 16, &returned)}, Hr{E_PROP_SET_UNSUPPORTED});

    // Starting at 99 shows that both calls below write the value, the failing one setting it to 0.
    DWORD support = 99;
    CHECK_EQ(Hr{props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support)}, Hr{S_OK});
    CHECK_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));
    CHECK_EQ(Hr{props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, &support)},
             Hr{E_PROP_SET_UNSUPPORTED});
    CHECK_EQ(support, 0UL);
    CHECK_EQ(Hr{props->QuerySupported(AMPROPSETID_Pin, 0, nullptr)}, Hr{E_POINTER});
    CHECK_EQ(Hr{props->Set(AMPROPSETID_Pin, 0, nullptr, 0, &category, 16)}, Hr{E_NOTIMPL});
}

WINE_TEST(pin, life_lines_in_the_log) {
    // PinFixture is not used here because the filter has to die before the log is read, while the
    // library stays loaded.
    const Apartment mta(COINIT_MULTITHREADED);
    const FilterLibrary dll;
    REQUIRE(dll.handle() != nullptr);
    // Only text past this offset is examined, so earlier log content does not matter. The log must
    // not shrink in between, or substr would throw.
    const std::size_t before = ReadLogFile().size();
    {
        Com<IBaseFilter> filter;
        REQUIRE(SUCCEEDED(dll.CreateFilter(filter.Out())));
    }
    const std::string added = ReadLogFile().substr(before);
    // One whole log line: timestamp with milliseconds, tag, message, CRLF. Group 1 is the message,
    // which cannot run over a line end.
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Corvane\] ([^\r\n]*)\r\n)");
    std::vector<std::string> messages;
    for (std::sregex_iterator it(added.begin(), added.end(), line), end; it != end; ++it) {
        messages.push_back((*it)[1]);
    }
    // Order counts: the filter's line precedes the stream's both at creation and at destruction.
    const std::vector<std::string> expected = {"CorvaneFilter created", "CorvaneStream created (1280x720 @ 40 fps)",
                                               "CorvaneFilter destroyed", "CorvaneStream destroyed"};
    CHECK(messages == expected);
    // Nothing but whole lines was added.
    std::string rest = std::regex_replace(added, line, "");
    // The iterator silently skips text that does not match, so stray or partial lines would show
    // up only here, as what remains once the matches are removed.
    CHECK_EQ(rest, std::string());
}

int main(int argc, char** argv) { return winetest::RunAll(argc, argv); }
