// The whole camera path with the real installer: "Corvane Virtual Camera.exe"
// registers the filter, reports it, a video program finds "Corvane" and
// receives the frames a writer publishes, the installer removes it again.
// The installer runs as a child process without a console, its standard
// output and error redirected to pipes, so every text below is checked as
// the UTF-8 bytes that reach a pipe, check and cross marks included.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/virtual_camera/wine/wine_check.h"
#include "tests/virtual_camera/wine/wine_support.h"

using namespace winetest;

namespace {

constexpr CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11d3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr DWORD kInstallerTimeoutMs = 60000;

const std::string kCheck = "\xE2\x9C\x93";  // U+2713 in UTF-8
const std::string kCross = "\xE2\x9C\x97";  // U+2717 in UTF-8
const std::string kBanner =
    "\nCorvane Virtual Camera Installer\nVersion 1.0.0 (Build 13)\n===================================\n\n";
const std::string kUsage =
    "Corvane Virtual Camera Installer\nVersion 1.0.0 (Build 13)\n===================================\n\n"
    "Usage:\n"
    "  \"Corvane Virtual Camera.exe\" install     - Install the virtual camera\n"
    "  \"Corvane Virtual Camera.exe\" uninstall   - Uninstall the virtual camera\n"
    "  \"Corvane Virtual Camera.exe\" status      - Check installation status\n"
    "\nNote: install/uninstall must be run as Administrator\n";
// Without a console of its own to share, every run ends with the prompt
// (and does not wait: there is no console to read a key from).
const std::string kPause = "\nPress any key to exit...";

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return "";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring ProgramFolder() {
    const std::wstring dll = FilterDllPath();
    return dll.substr(0, dll.find_last_of(L'\\') + 1);
}

std::wstring InstallerPath() { return ProgramFolder() + L"Corvane Virtual Camera.exe"; }

struct Result {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out, err;
};

std::ostream& operator<<(std::ostream& stream, const Result& r) {
    return stream << "exit " << r.exit_code << ", out [" << r.out << "], err [" << r.err << "]";
}

// Names the step a test has reached: a test that hangs says where.
void Step(const char* what) {
    std::printf("  step: %s\n", what);
    std::fflush(stdout);
}

// Moves what `pipe` holds now into `into`, without waiting for more.
void TakeWaiting(HANDLE pipe, std::string* into) {
    char chunk[4096];
    DWORD waiting = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, std::min<DWORD>(waiting, sizeof chunk), &got, nullptr) || got == 0) return;
        into->append(chunk, got);
    }
}

// Runs the installer at `program` with `arguments`, without a console,
// standard input from NUL, standard output and error into two pipes.
Result RunInstaller(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& folder = std::wstring()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    REQUIRE(CreatePipe(&out_read, &out_write, &inherit, 0) && CreatePipe(&err_read, &err_write, &inherit, 0));
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::wstring command = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    const DWORD start_error = GetLastError();
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(nul);

    Result result;
    if (started) {
        // The output is read while the installer runs and drained once it
        // has ended, when everything it wrote lies in the pipes. No read
        // waits for the pipes to close: a process that the installer or the
        // system started while it ran may hold their other ends for longer.
        // One that hangs is ended after the time-out, and the failure names it.
        const ULONGLONG deadline = GetTickCount64() + kInstallerTimeoutMs;
        bool ended = false;
        while (!ended && GetTickCount64() < deadline) {
            ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
            TakeWaiting(out_read, &result.out);
            TakeWaiting(err_read, &result.err);
        }
        if (!ended) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, kInstallerTimeoutMs);
            winetest::Fail(__FILE__, __LINE__,
                           "the installer did not end within " + std::to_string(kInstallerTimeoutMs / 1000) +
                               " s: " + Utf8(command));
        }
        GetExitCodeProcess(process.hProcess, &result.exit_code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    if (!started) {
        winetest::Fail(__FILE__, __LINE__, "could not start the installer, error " + std::to_string(start_error));
        throw RequireFailed{};
    }
    return result;
}

void Expect(const Result& got, DWORD exit_code, const std::string& out, const std::string& err, int line) {
    if (got.exit_code != exit_code || got.out != out || got.err != err) {
        const Result want{exit_code, out, err};
        std::ostringstream text;
        text << "installer run\n  got:  " << got << "\n  want: " << want;
        winetest::Fail(__FILE__, line, text.str());
    }
}
#define EXPECT_RUN(got, code, out, err) Expect(got, code, out, err, __LINE__)

std::string StatusText(const std::wstring& library, bool found, bool registered) {
    std::string text = kBanner + "Checking installation status...\n\nDLL Path: " + Utf8(library) + "\n" +
                       (found ? "DLL Status: Found\n" : "DLL Status: Not found\n") + "Registration Status: " +
                       (registered ? "Registered" : "Not registered") + "\n";
    if (registered) return text + "\n" + kCheck + " Corvane Virtual Camera is installed and ready to use\n" + kPause;
    return text + "\n" + kCross + " Corvane Virtual Camera is not installed\n" +
           "Run '\"Corvane Virtual Camera.exe\" install' to install it\n" + kPause;
}

std::string InstallText(const std::wstring& library) {
    return kBanner + "Installing Corvane Virtual Camera...\nDLL Path: " + Utf8(library) + "\n\n" +
           "Successfully registered the filter\n\n" + kCheck + " Installation successful!\n" +
           "\nYou can now use 'Corvane' in video applications like Zoom, Teams, etc.\n" + kPause;
}

const std::string kUninstallText = kBanner + "Uninstalling Corvane Virtual Camera...\n\n" +
                                   "Successfully unregistered the filter\n\n" + kCheck + " Uninstallation successful!\n" +
                                   kPause;

bool Registered() {
    const Apartment mta(COINIT_MULTITHREADED);
    return CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane") == 1;
}

// A video program: finds "Corvane" among the video input devices and runs
// it into a sample grabber that keeps the newest frame (RGB32, 1280x720).
class CameraClient {
public:
    CameraClient() {
        REQUIRE(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                           graph_.OutVoid())));
        Com<IMoniker> device;
        REQUIRE(CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane", device.Out()) == 1);
        Com<IBaseFilter> camera;
        REQUIRE(SUCCEEDED(device->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera.OutVoid())));
        REQUIRE(SUCCEEDED(graph_->AddFilter(camera.get(), L"Corvane")));

        Com<IBaseFilter> grabber;
        REQUIRE(SUCCEEDED(CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           grabber.OutVoid())));
        REQUIRE(SUCCEEDED(graph_->AddFilter(grabber.get(), L"Grabber")));
        REQUIRE(SUCCEEDED(grabber->QueryInterface(IID_ISampleGrabber, grab_.OutVoid())));
        AM_MEDIA_TYPE rgb32{};
        rgb32.majortype = MEDIATYPE_Video;
        rgb32.subtype = MEDIASUBTYPE_RGB32;
        REQUIRE(SUCCEEDED(grab_->SetMediaType(&rgb32)));
        REQUIRE(SUCCEEDED(grab_->SetBufferSamples(TRUE)));

        Com<IPin> out;
        REQUIRE(SUCCEEDED(camera->FindPin(L"Output", out.Out())));
        Com<IEnumPins> pins;
        REQUIRE(SUCCEEDED(grabber->EnumPins(pins.Out())));
        Com<IPin> in;
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        while (pins->Next(1, in.Out(), nullptr) == S_OK && SUCCEEDED(in->QueryDirection(&direction)) &&
               direction != PINDIR_INPUT) {
        }
        REQUIRE(in && direction == PINDIR_INPUT);
        REQUIRE(SUCCEEDED(graph_->ConnectDirect(out.get(), in.get(), nullptr)));

        Com<IMediaFilter> timing;
        REQUIRE(SUCCEEDED(graph_->QueryInterface(IID_IMediaFilter, timing.OutVoid())));
        timing->SetSyncSource(nullptr);  // free running
        REQUIRE(SUCCEEDED(graph_->QueryInterface(IID_IMediaControl, control_.OutVoid())));
        REQUIRE(SUCCEEDED(control_->Run()));
    }
    ~CameraClient() { control_->Stop(); }

    // Blue, green, red of the newest frame at (row, column); -1 while none came.
    int Pixel(int row, int column) {
        long bytes = 0;
        if (FAILED(grab_->GetCurrentBuffer(&bytes, nullptr)) || bytes != kWidth * kHeight * 4) return -1;
        frame_.resize(static_cast<std::size_t>(bytes));
        if (FAILED(grab_->GetCurrentBuffer(&bytes, reinterpret_cast<long*>(frame_.data())))) return -1;
        const BYTE* p = frame_.data() + (static_cast<std::size_t>(row) * kWidth + column) * 4;
        return p[0] << 16 | p[1] << 8 | p[2];
    }

    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

private:
    Com<IGraphBuilder> graph_;
    Com<ISampleGrabber> grab_;
    Com<IMediaControl> control_;
    std::vector<BYTE> frame_;
};

constexpr int Bgr(int b, int g, int r) { return b << 16 | g << 8 | r; }

// A folder under the temporary folder, removed with what it holds.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& name) {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() {
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW((path_ + L"*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW((path_ + entry.cFileName).c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// The writer's colours (Y, U, V) and the blue, green, red the camera shows.
constexpr std::uint8_t kOrange[3] = {200, 90, 160};
constexpr std::uint8_t kGreyish[3] = {100, 127, 129};
constexpr int kOrangeBgr = Bgr(132, 191, 244);
constexpr int kGreyishBgr = Bgr(98, 100, 101);
constexpr int kFallbackTop = Bgr(25, 25, 38);

}  // namespace

WINE_TEST(installer, install_status_frames_uninstall) {
    const std::wstring installer = InstallerPath();
    const std::wstring library = FilterDllPath();

    Step("install");
    EXPECT_RUN(RunInstaller(installer, L"install"), 0, InstallText(library), "");
    Step("the device list");
    CHECK(Registered());
    Step("the status report");

    // The report creates a real filter in the installer's process.
    const std::size_t log_start = ReadLogFile().size();
    EXPECT_RUN(RunInstaller(installer, L"status"), 0, StatusText(library, true, true), "");
    {
        const std::string log = ReadLogFile().substr(log_start);
        std::size_t at = 0;
        for (const char* line : {"CorvaneFilter created", "CorvaneStream created (1280x720 @ 40 fps)",
                                 "CorvaneFilter destroyed", "CorvaneStream destroyed"}) {
            at = log.find(line, at);
            CHECK(at != std::string::npos);
            if (at == std::string::npos) break;
        }
    }

    // A video program sees the fallback image, then what the writer publishes.
    Step("a video program on the camera");
    {
        const Apartment mta(COINIT_MULTITHREADED);
        CameraClient client;
        CHECK(WaitFor([&] { return client.Pixel(0, 0) == kFallbackTop; }));
        QueueWriter writer(CameraClient::kWidth, CameraClient::kHeight, 333333);
        REQUIRE(writer.ok());
        writer.Publish(1, kOrange, kOrange);
        CHECK(WaitFor([&] { return client.Pixel(360, 640) == kOrangeBgr; }));
        writer.Publish(2, kGreyish, kGreyish);
        CHECK(WaitFor([&] { return client.Pixel(360, 640) == kGreyishBgr && client.Pixel(719, 1279) == kGreyishBgr; }));
    }

    Step("uninstall, then the status report");
    EXPECT_RUN(RunInstaller(installer, L"uninstall"), 0, kUninstallText, "");
    EXPECT_RUN(RunInstaller(installer, L"status"), 0, StatusText(library, true, false), "");
    CHECK(!Registered());

    // Nothing left to remove: the filter mapper's error, in 8 hexadecimal digits.
    const Result again = RunInstaller(installer, L"uninstall");
    CHECK_EQ(again.exit_code, 1ul);
    CHECK_EQ(again.out, kBanner + "Uninstalling Corvane Virtual Camera...\n\n" + kPause);
    const std::string failed = "Failed to unregister the filter. HRESULT: 0x";
    const std::string line = again.err.substr(0, again.err.find('\n'));
    const std::string code = line.size() > failed.size() ? line.substr(failed.size()) : "";
    CHECK(again.err.rfind(failed, 0) == 0);
    CHECK(code.size() == 8 && code[0] == '8' && code.find_first_not_of("0123456789abcdef") == std::string::npos);
    CHECK_EQ(again.err, failed + code + "\n\n" + kCross + " Uninstallation failed\n");
}

// A copy of the installer alone in a folder (whose name is not plain ASCII):
// it reports and refuses, and never takes the filter from elsewhere, not even
// from its current folder.
WINE_TEST(installer, library_missing_beside_the_program) {
    const TempFolder folder(L"Corvane \u00dcnicode \u2713");
    const std::wstring lone = folder.path() + L"Corvane Virtual Camera.exe";
    const std::wstring missing = folder.path() + L"CorvaneFilter.dll";
    REQUIRE(CopyFileW(InstallerPath().c_str(), lone.c_str(), FALSE));

    EXPECT_RUN(RunInstaller(InstallerPath(), L"install"), 0, InstallText(FilterDllPath()), "");

    // Registered elsewhere: the library line says so, the verdict does not change.
    EXPECT_RUN(RunInstaller(lone, L"status"), 0, StatusText(missing, false, true), "");
    EXPECT_RUN(RunInstaller(lone, L"install", ProgramFolder()), 1,
               kBanner + "Installing Corvane Virtual Camera...\nDLL Path: " + Utf8(missing) + "\n\n" + kPause,
               "ERROR: Filter DLL not found at: " + Utf8(missing) +
                   "\nPlease ensure CorvaneFilter.dll is in the same directory as this installer.\n");
    EXPECT_RUN(RunInstaller(lone, L"uninstall", ProgramFolder()), 1,
               kBanner + "Uninstalling Corvane Virtual Camera...\n\n" + kPause,
               "Failed to load DLL: " + Utf8(missing) + "\nError code: 126\n\n" + kCross + " Uninstallation failed\n");
    CHECK(Registered());

    EXPECT_RUN(RunInstaller(InstallerPath(), L"uninstall"), 0, kUninstallText, "");
    CHECK(!Registered());
}

// The real command line: no argument, and words that differ from a command.
WINE_TEST(installer, usage_and_unknown_words) {
    EXPECT_RUN(RunInstaller(InstallerPath(), L""), 1, "\n" + kUsage + kPause, "");
    const struct {
        const wchar_t* arguments;
        const char* word;
    } unknown[] = {{L"Install", "Install"}, {L"STATUS", "STATUS"}, {L"\"install \"", "install "}, {L"\"\"", ""}};
    for (const auto& c : unknown) {
        EXPECT_RUN(RunInstaller(InstallerPath(), c.arguments), 1, kBanner + kUsage + kPause,
                   std::string("Unknown command: ") + c.word + "\n\n");
    }
}

int main(int argc, char** argv) { return winetest::RunAll(argc, argv); }
