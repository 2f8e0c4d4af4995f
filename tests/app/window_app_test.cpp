// Window mode: the main window's controller (camera choice, install
// warnings, the sidebar, local mode, the hand-over of frames to the GUI
// thread), the
// session's Qt debug windows, and whole sessions on the bundled demo clip
// driven through the window by object name, with real stage workers; the
// dialog for a refused settings file, and how the entries report the
// settings file.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolTip>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "settings/constants.h"
#include "app/headless.h"
#include "app/main_window_controller.h"
#include "app/qt_image_window.h"
#include "app/window_app.h"
#include "host/process.h"
#include "obs_helper/helper.h"
#include "processes/messages.h"
#include "processes/module.h"
#include "session/corvane.h"
#include "tests/gui/form_harness.h"
#include "tests/obs_helper/test_server.h"
#include "tests/session/session_traces.h"
#include "tests/support/hang_limit.h"

namespace {

namespace fs = std::filesystem;
using app::CameraChoice;
using app::ControllerOptions;
using app::MainWindowController;
using gui_test::find;
using session_traces::AppRun;
using session_traces::csv_fields;
using session_traces::queues_of;
using session_traces::read_file;
using session_traces::read_proc_file;

// Upper bounds only: a session that hangs fails the test instead of
// blocking it.
constexpr int kFirstFrameMs = test_support::hang_limit_ms(120'000);
constexpr int kBaselineMs = test_support::hang_limit_ms(400'000);
constexpr int kEndMs = test_support::hang_limit_ms(120'000);
// What comes at once in this process (a thread started, a window shown).
constexpr int kSoonMs = test_support::hang_limit_ms(60'000);

void init_application() {
    gui_test::application();
    settings::init_constants();
    processes::init_processes_module();
    session::init_corvane_module();
    host::set_worker_executable(CORVANE_WORKER);
}

// Children of this process (running or not yet reaped), as "pid: command".
std::vector<std::string> children() {
    std::vector<std::string> found;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != me) continue;
        std::string cmd = read_proc_file(entry.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        found.push_back(pid + " (" + state + "): " + cmd);
    }
    return found;
}

// Checks that `csv` holds the field names and then only complete rows, and
// returns the number of rows.
std::size_t expect_complete_csv(const fs::path& csv) {
    const std::string text = read_file(csv);
    EXPECT_FALSE(text.empty()) << csv;
    if (text.empty()) return 0;
    EXPECT_EQ(text.back(), '\n') << "the last line is cut short: " << csv;
    std::istringstream in(text);
    std::string line, header;
    std::getline(in, line);
    for (const auto& f : host::field_names<processes::MeasurementRecord>()) {
        if (!header.empty()) header += ',';
        header += f;
    }
    EXPECT_EQ(line, header);
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        EXPECT_EQ(csv_fields(line).size(), host::field_names<processes::MeasurementRecord>().size())
            << "row " << rows << ": " << line;
    }
    return rows;
}

std::vector<fs::path> session_files(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("cvData_", 0) == 0) found.push_back(entry.path());
    return found;
}

ControllerOptions quiet_options(std::vector<int> cameras, std::string demo_clip) {
    ControllerOptions o;
    o.probe_cameras = [cameras] { return cameras; };
    o.demo_clip = std::move(demo_clip);
    o.obs_installed = [] { return false; };
    o.virtual_camera_installed = [] { return false; };
    o.install_obs = []() -> std::string { throw std::logic_error("the OBS helper was not expected to run"); };
    return o;
}

QString status_message(QMainWindow* window) { return find<QStatusBar>(window, "statusbar")->currentMessage(); }

void click_button(QMainWindow* window, const char* button) {
    auto* b = find<QPushButton>(window, button);
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
}

QStringList combo_items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// A temporary folder that is also the working directory while it lives (the
// session CSV lands there).
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& name)
        : previous_(fs::current_path()),
          dir_(fs::temp_directory_path() / ("corvane-window-" + std::to_string(::getpid()) + "-" + name)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    ~WorkingFolder() {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path previous_;
    fs::path dir_;
};

class WindowApp : public ::testing::Test {
protected:
    void SetUp() override {
        init_application();
        settings::Constants::reset_defaults();
    }
    void TearDown() override {
        settings::Constants::reset_defaults();
        host::set_worker_executable(CORVANE_WORKER);
    }
};

// ------------------------------------------------------------ controller

TEST_F(WindowApp, TheCameraChoiceListsTheCamerasFoundAndTheDemoClipWhenItExists) {
    const WorkingFolder folder("choice");
    const std::string clip = (folder.path() / "clip.mkv").string();
    std::ofstream(clip) << "x";

    struct Case {
        std::vector<int> cameras;
        std::string clip;
        QStringList items;
    };
    const Case cases[] = {
        {{0, 3}, clip, {"Camera 0", "Camera 3", "Demo clip (synthetic pulse video)"}},
        {{}, clip, {"Demo clip (synthetic pulse video)"}},
        {{1}, (folder.path() / "missing.mkv").string(), {"Camera 1"}},
        {{}, "", {}},
    };
    for (const Case& k : cases) {
        MainWindowController c(quiet_options(k.cameras, k.clip));
        auto* combo = find<QComboBox>(c.window(), "cameraComboBox");
        ASSERT_NE(combo, nullptr);
        // A camera may carry its driver's name after the number.
        QStringList shown = combo_items(combo);
        for (QString& s : shown) s = s.section(':', 0, 0);
        EXPECT_EQ(shown, k.items);
        EXPECT_EQ(find<QPushButton>(c.window(), "startPushButton")->isEnabled(), !k.items.isEmpty());
        EXPECT_FALSE(find<QPushButton>(c.window(), "stopPushButton")->isEnabled());

        if (k.items.isEmpty()) {
            // Nothing to start a session with: a clear line, no session.
            c.start_session();
            EXPECT_FALSE(c.session_running());
            EXPECT_EQ(find<QStatusBar>(c.window(), "statusbar")->currentMessage(),
                      "No camera or demo clip to start a session with.");
        }
    }
}

TEST_F(WindowApp, OnlyVideoCaptureDevicesAreOfferedAsCameras) {
    // What lies at a device's name but is no camera: a file, a folder, a
    // character device that is not V4L2 (its driver refuses the question),
    // or nothing at all (index 4).
    const WorkingFolder folder("probe");
    const std::string prefix = (folder.path() / "video").string();
    std::ofstream(prefix + "0") << "x";
    fs::create_directory(prefix + "1");
    fs::create_symlink("/dev/null", prefix + "2");
    fs::create_symlink(prefix + "missing", prefix + "3");
    for (int i = 0; i <= 4; ++i) EXPECT_FALSE(app::is_v4l2_camera(prefix + std::to_string(i))) << i;
    EXPECT_TRUE(app::probe_v4l2_cameras(5, prefix).empty());
}

TEST_F(WindowApp, ACameraChoiceSetsTheCaptureSourceTheSessionReads) {
    const WorkingFolder folder("apply");
    const fs::path clip = folder.path() / "clip.mkv";
    std::ofstream(clip) << "x";
    settings::Constants::set("CAPTURE_SOURCE_LOOP", false);

    CameraChoice demo{CameraChoice::Kind::DemoClip, 0, "clip.mkv", "demo"};
    EXPECT_EQ(app::apply_camera_choice(demo), capture::CameraSource(0));
    EXPECT_EQ(settings::Constants::text("CAPTURE_SOURCE_FILE"), clip.string());
    EXPECT_TRUE(settings::Constants::flag("CAPTURE_SOURCE_LOOP"));

    CameraChoice camera{CameraChoice::Kind::Camera, 2, "", "Camera 2"};
    EXPECT_EQ(app::apply_camera_choice(camera), capture::CameraSource(2));
    EXPECT_EQ(settings::Constants::text("CAPTURE_SOURCE_FILE"), "");

    // A demo clip that has gone is refused, and the cameras stay chosen.
    demo.path = (folder.path() / "gone.mkv").string();
    EXPECT_THROW(app::apply_camera_choice(demo), std::runtime_error);
    EXPECT_EQ(settings::Constants::text("CAPTURE_SOURCE_FILE"), "");
}

// Where the virtual camera can be had (Windows), each warning shows while
// its program is missing. Where neither it nor an OBS Studio installer can
// (this system), OBS would bring nothing: its warning never shows, and the
// virtual camera's stands without a set-up button.
TEST_F(WindowApp, TheInstallWarningsShowWhatIsMissing) {
    struct Case {
        bool possible, obs, vcam;
    };
    for (const Case k : {Case{true, false, false}, Case{true, true, false}, Case{true, false, true},
                         Case{true, true, true}, Case{false, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::string(k.possible ? "Windows" : "this system") + (k.obs ? ", OBS" : "") +
                     (k.vcam ? ", virtual camera" : ""));
        ControllerOptions o = quiet_options({}, "");
        o.virtual_camera_possible = [k] { return k.possible; };
        o.obs_installed = [k] { return k.obs; };
        o.virtual_camera_installed = [k] { return k.vcam; };
        MainWindowController c(std::move(o));
        c.window()->show();
        EXPECT_EQ(find<QLabel>(c.window(), "installOBSLabel")->isVisible(), k.possible && !k.obs);
        EXPECT_EQ(find<QPushButton>(c.window(), "installOBSPushButton")->isVisible(), k.possible && !k.obs);
        EXPECT_EQ(find<QLabel>(c.window(), "installVCamLabel")->isVisible(), !k.vcam);
        EXPECT_EQ(find<QPushButton>(c.window(), "installVCamPushButton")->isVisible(), k.possible && !k.vcam);
        c.window()->hide();
    }
}

TEST_F(WindowApp, LocalModeHoldsOnlyARoleAndUploadsNothing) {
    const QVariantMap credentials = app::local_credentials();
    EXPECT_EQ(credentials.keys(), QStringList{"role"});
    EXPECT_NE(credentials.value("role").toString(), "client");
    const host::Dict record = app::local_credentials_record();
    EXPECT_EQ(record.keys(), std::vector<std::string>{"role"});
    EXPECT_EQ(record.at("role"), host::Value(credentials.value("role").toString().toStdString()));

    // Even a settings file that turns the upload on cannot make local mode
    // upload: there is nobody signed in.
    settings::Constants::set("ENABLE_AWS_UPLOAD", true);
    MainWindowController c(quiet_options({}, ""));
    EXPECT_FALSE(settings::Constants::flag("ENABLE_AWS_UPLOAD"));
    EXPECT_NE(find<QPushButton>(c.window(), "manageClientsPushButton"), nullptr);
}

// ------------------------------------------------------------ sidebar

// What this build cannot do is disabled, says why when the pointer rests
// on it, and a click does nothing. The two install buttons show where the
// virtual camera can be had; on this system they are hidden (and disabled
// all the same).
TEST_F(WindowApp, SidebarButtonsThisBuildCannotServeAreDisabledWithTheirReason) {
    ControllerOptions o = quiet_options({}, "");
    o.virtual_camera_possible = [] { return true; };
    MainWindowController c(std::move(o));
    QMainWindow* w = c.window();
    w->show();
    QSignalSpy obs(&c, &MainWindowController::obsInstallFinished);
    const struct {
        const char* button;
        const char* tip;
    } disabled[] = {
        {"installVCamPushButton", "The virtual camera is a Windows program; it cannot be set up on this system."},
        // No OBS Studio installer fits Linux: the button does not go to the
        // network for an answer that can only be a failure.
        {"installOBSPushButton",
         "Corvane has no OBS Studio installer for this system; install OBS Studio with the system's package manager."},
        {"quickStartGuidePushButton", "The quick start guide is not part of this build."},
        {"manageSubscriptionPushButton",
         "Subscriptions belong to a signed-in account; Corvane runs here in local mode, without sign-in."},
        {"helpPushButton", "The help and support pages are not part of this build."},
    };
    for (const auto& d : disabled) {
        SCOPED_TRACE(d.button);
        auto* b = find<QPushButton>(w, d.button);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isVisible());
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->toolTip(), d.tip);
        // The tip shows on the disabled button.
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), b->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(b, &help);
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text(), d.tip);
        QToolTip::hideText();
        QTest::mouseClick(b, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(c.client_manager(), nullptr);
        EXPECT_EQ(status_message(w), QString());
    }
    EXPECT_TRUE(obs.isEmpty());
    // The two that work are enabled.
    for (const char* name : {"manageClientsPushButton", "logoutPushButton"})
        EXPECT_TRUE(find<QPushButton>(w, name)->isEnabled()) << name;

    MainWindowController here(quiet_options({}, ""));
    here.window()->show();
    for (const char* name : {"installVCamPushButton", "installOBSPushButton"}) {
        EXPECT_FALSE(find<QPushButton>(here.window(), name)->isVisible()) << name;
        EXPECT_FALSE(find<QPushButton>(here.window(), name)->isEnabled()) << name;
    }
}

// Install OBS runs the helper in a thread of its own: while it works the
// window goes on, the button waits disabled and a second click starts
// nothing. Its answer reaches the status bar and a message box; a close
// asked for meanwhile waits for the helper.
TEST_F(WindowApp, InstallObsRunsTheHelperBesideTheWindowAndShowsItsAnswer) {
    const struct Case {
        const char* name;
        bool fails;
        bool close_meanwhile;
        QString answer;
    } cases[] = {
        {"installed", false, false, "OBS Studio is installed."},
        {"failed", true, false, "Cannot install OBS Studio: no route to the release feed"},
        {"window closed meanwhile", true, true, "Cannot install OBS Studio: no route to the release feed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> runs{0};
        std::atomic<bool> on_gui_thread{false}, present{false};
        ControllerOptions o = quiet_options({}, "");
        o.obs_installer_fits = [] { return true; };  // as on Windows and macOS
        o.obs_installed = [&] { return present.load(); };
        o.install_obs = [&, released]() -> std::string {
            ++runs;
            // Run in the GUI thread, the wait would freeze the window.
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                on_gui_thread = true;
            } else {
                released.wait();
            }
            if (k.fails) throw obs_helper::NetworkError("no route to the release feed");
            present = true;
            return "OBS Studio is installed.";
        };
        MainWindowController c(std::move(o));
        QMainWindow* w = c.window();
        w->show();
        QSignalSpy finished(&c, &MainWindowController::obsInstallFinished);
        auto* install = find<QPushButton>(w, "installOBSPushButton");

        click_button(w, "installOBSPushButton");
        ASSERT_TRUE(QTest::qWaitFor([&] { return runs.load() > 0; }, kSoonMs));
        EXPECT_FALSE(on_gui_thread.load());
        EXPECT_TRUE(c.obs_install_running());
        EXPECT_FALSE(install->isEnabled());
        EXPECT_EQ(status_message(w), "Installing OBS Studio\u2026");
        c.install_obs();
        if (k.close_meanwhile) {
            EXPECT_FALSE(w->close());
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(status_message(w), "Closing once the OBS Studio helper has finished\u2026");
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(finished.isEmpty());

        release.set_value();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kSoonMs));
        EXPECT_EQ(runs.load(), 1);
        EXPECT_FALSE(c.obs_install_running());
        EXPECT_EQ(finished.first().at(0).toString(), k.answer);
        EXPECT_EQ(finished.first().at(1).toBool(), k.fails);
        EXPECT_EQ(status_message(w), k.answer);
        EXPECT_TRUE(install->isEnabled());
        // Installed: the warning goes.
        EXPECT_EQ(find<QLabel>(w, "installOBSLabel")->isVisible(), !k.close_meanwhile && k.fails);
        auto* box = w->findChild<QMessageBox*>("obsAnswerMessageBox");
        if (k.close_meanwhile) {
            EXPECT_FALSE(w->isVisible());
            EXPECT_EQ(box, nullptr);
        } else {
            EXPECT_TRUE(w->isVisible());
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->isVisible());
            EXPECT_EQ(box->text(), k.answer);
            EXPECT_EQ(box->icon(), k.fails ? QMessageBox::Warning : QMessageBox::Information);
            box->close();
        }
    }
}

namespace {

// An OBS release whose installers are for Windows and macOS only. (Plain
// literals: raw ones holding quotes and braces mislead complexity counters.)
std::string windows_and_macos_release() {
    return "{\"assets\":["
           "{\"name\":\"OBS-Studio-31.0.1-Windows-Installer.exe\",\"browser_download_url\":\"https://x/a.exe\"},"
           "{\"name\":\"OBS-Studio-31.0.1-macOS-Apple.dmg\",\"browser_download_url\":\"https://x/b.dmg\"}]}";
}

}  // namespace

// On this system no OBS Studio installer fits: Install OBS is disabled with
// the reason, and a click neither runs the helper nor reaches the network.
TEST_F(WindowApp, InstallObsOnLinuxIsDisabledWithoutAskingTheNetwork) {
    const WorkingFolder folder("obs");
    obs_test::TestCertificates certs(folder.path().string());
    obs_test::TestServer server(&certs);
    server.route(obs_helper::kReleasePath, obs_test::Reply{200, windows_and_macos_release()});
    settings::Constants::set("OBS_API_BASE_URL", server.base_url());
    settings::Constants::set("OBS_CA_FILE", certs.ca_file());
    EXPECT_FALSE(app::obs_installer_available());

    ControllerOptions o = quiet_options({}, "");
    o.install_obs = nullptr;         // the helper itself
    o.obs_installer_fits = nullptr;  // this system's answer
    MainWindowController c(std::move(o));
    QMainWindow* w = c.window();
    w->show();
    QSignalSpy finished(&c, &MainWindowController::obsInstallFinished);
    auto* install = find<QPushButton>(w, "installOBSPushButton");
    EXPECT_FALSE(install->isVisible());  // no OBS warning where no virtual camera can be had
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(install->toolTip(), app::kObsInstallerTip);
    click_button(w, "installOBSPushButton");
    c.install_obs();  // not even by the slot
    QTest::qWait(200);
    QCoreApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(c.obs_install_running());
    EXPECT_EQ(server.requests(obs_helper::kReleasePath), 0);
    EXPECT_EQ(w->findChild<QMessageBox*>("obsAnswerMessageBox"), nullptr);
    EXPECT_FALSE(status_message(w).contains("https://")) << status_message(w).toStdString();
}

// Where the virtual camera cannot be set up, its warning says so instead of
// asking for an installation, and says it once: no red OBS warning beside
// it, no set-up button, nothing red in the sidebar. Windows keeps both
// warnings with their texts and buttons.
TEST_F(WindowApp, TheVirtualCameraWarningSaysWhatIsTrueOnThisSystem) {
    const QString install_text =
        "WARNING!\nNo virtual camera installation detected.\nTo use Corvane with Zoom\nor other telehealth "
        "platforms\nyou must first install the\nvirtual camera extension!";
    const QString obs_text =
        "WARNING!\nNo OBS installation detected.\nTo use Corvane with Zoom\nor other telehealth platforms\nyou must "
        "first install OBS!";
    const struct {
        const char* system;
        std::function<bool()> possible;
        QString text;
        bool windows;
    } cases[] = {
        {"Windows", [] { return true; }, install_text, true},
        {"this system", nullptr, "The virtual camera is available on Windows only.", false},
    };
    EXPECT_FALSE(app::virtual_camera_supported());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.system);
        ControllerOptions o = quiet_options({}, "");
        o.virtual_camera_possible = k.possible;
        MainWindowController c(std::move(o));
        QMainWindow* w = c.window();
        w->show();
        auto* label = find<QLabel>(w, "installVCamLabel");
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), k.text);
        EXPECT_EQ(find<QLabel>(w, "installOBSLabel")->isVisible(), k.windows);
        EXPECT_EQ(find<QLabel>(w, "installOBSLabel")->text(), obs_text);
        EXPECT_EQ(find<QPushButton>(w, "installOBSPushButton")->isVisible(), k.windows);
        EXPECT_EQ(find<QPushButton>(w, "installVCamPushButton")->isVisible(), k.windows);
        // The warnings' red (#EF4444, text and buttons) is in the sidebar on
        // Windows only.
        auto* sidebar = find<QWidget>(w, "sidebar");
        const int red = gui_test::count_near(gui_test::render(w), gui_test::rect_in(w, sidebar), QColor("#EF4444"), 24);
        if (k.windows) {
            EXPECT_GT(red, 1000);
        } else {
            EXPECT_EQ(red, 0);
        }
        w->hide();
    }
}

// HIDE COLORS looks pressed while it is on, keeps its text, and the event
// the sessions read follows it.
TEST_F(WindowApp, HideColorsShowsItsStateOnTheButton) {
    MainWindowController c(quiet_options({}, ""));
    QMainWindow* w = c.window();
    w->show();
    auto* button = find<QPushButton>(w, "overlayTogglePushButton");
    ASSERT_TRUE(button->isCheckable());
    auto look = [&] {
        const QImage image = gui_test::render(w);
        const QRect r = gui_test::rect_in(w, button);
        return image.pixelColor(r.left() + 12, r.center().y());
    };
    const QColor off = look();
    for (bool on : {true, false, true}) {
        click_button(w, "overlayTogglePushButton");
        EXPECT_EQ(button->isChecked(), on);
        EXPECT_EQ(c.overlay_event()->is_set(), on);
        EXPECT_EQ(button->text(), "HIDE COLORS");
        if (on)
            EXPECT_GT(gui_test::colour_distance(look(), off), 40) << "the button looks the same when on";
        else
            EXPECT_LE(gui_test::colour_distance(look(), off), 2);
    }
    // The slot (as a shortcut would call it) moves the button too.
    c.toggle_overlay();
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(c.overlay_event()->is_set());
}

// Manage Clients opens the client manager (once); without an account its
// add row is disabled with the reason, and Close closes it.
TEST_F(WindowApp, ManageClientsOpensTheClientManager) {
    MainWindowController c(quiet_options({}, ""));
    QMainWindow* w = c.window();
    w->show();
    click_button(w, "manageClientsPushButton");
    QMainWindow* clients = c.client_manager();
    ASSERT_NE(clients, nullptr);
    EXPECT_TRUE(clients->isVisible());
    EXPECT_EQ(clients->windowTitle(), "Corvane \u2014 Client Manager");
    const QString tip = "Clients are kept with a signed-in account; Corvane runs here in local mode, without sign-in.";
    for (QWidget* add : std::initializer_list<QWidget*>{find<QLineEdit>(clients, "clientNameLineEdit"),
                                                        find<QLineEdit>(clients, "clientEmailLineEdit"),
                                                        find<QPushButton>(clients, "addClientPushButton")}) {
        ASSERT_NE(add, nullptr);
        EXPECT_FALSE(add->isEnabled()) << add->objectName().toStdString();
        EXPECT_EQ(add->toolTip(), tip);
    }
    // Looks disabled: the teal add button turns grey.
    const QImage image = gui_test::render(clients);
    auto* add = find<QPushButton>(clients, "addClientPushButton");
    const QRect r = gui_test::rect_in(clients, add);
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(r.left() + 10, r.center().y()), QColor("#E5E7EB")), 2);

    click_button(clients, "returnPushButton");
    EXPECT_FALSE(clients->isVisible());
    click_button(w, "manageClientsPushButton");
    EXPECT_EQ(c.client_manager(), clients);
    EXPECT_TRUE(clients->isVisible());

    // Log Out with no session: both windows close at once.
    click_button(w, "logoutPushButton");
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(clients->isVisible());
}

TEST(LatestSlot, KeepsOnlyTheNewestValueWithOnePickUpPending) {
    app::LatestSlot<int> slot;
    EXPECT_TRUE(slot.put(1));   // the first value asks for a pick-up
    EXPECT_FALSE(slot.put(2));  // one is pending already
    EXPECT_FALSE(slot.put(3));
    EXPECT_EQ(slot.take(), 3);  // the older ones are dropped
    EXPECT_EQ(slot.take(), std::nullopt);
    EXPECT_TRUE(slot.put(4));  // after a pick-up, the next value asks again

    // From another thread: every pick-up asked for is taken, and the last
    // pick-up brings the last value; none is lost at the end.
    app::LatestSlot<int> shared;
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 100000; ++i)
            if (shared.put(i)) ++asked;
        done = true;
    });
    int taken = 0;
    std::optional<int> last;
    for (;;) {
        const bool finished = done.load();
        while (taken < asked.load()) {
            ++taken;
            if (auto v = shared.take()) last = v;
        }
        if (finished) break;
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(asked.load(), taken);
    EXPECT_EQ(last, 99999);
}

// ------------------------------------------------------------ debug windows

TEST_F(WindowApp, DebugWindowsShowTheNewestImageAndPassEscToTheKeyWait) {
    app::QtSessionWindows windows;
    std::thread session([&] {
        windows.named_window("Corvane Output", true);
        windows.named_window("Camera", false);
        for (int i = 0; i < 5; ++i) windows.show("Camera", cv::Mat(120 + i, 200, CV_8UC3, cv::Scalar(0, 0, 200)));
        windows.show("Mask", cv::Mat(50, 60, CV_8UC1, cv::Scalar(255)));
    });
    session.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windows.window("Mask") && windows.window("Camera"); }, kSoonMs));
    QLabel* camera = windows.window("Camera");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !camera->pixmap().isNull(); }, kSoonMs));
    EXPECT_EQ(camera->pixmap().size(), QSize(200, 124));  // the last image shown
    EXPECT_EQ(camera->pixmap().toImage().pixelColor(10, 10), QColor(200, 0, 0));
    EXPECT_EQ(windows.window("Mask")->pixmap().size(), QSize(60, 50));
    EXPECT_NE(windows.window("Corvane Output"), nullptr);

    EXPECT_EQ(windows.wait_key(1), -1);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(camera, &esc);
    EXPECT_EQ(windows.wait_key(1), 27);
    EXPECT_EQ(windows.wait_key(1), -1);  // taken once

    windows.destroy_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windows.window("Camera") == nullptr; }, kSoonMs));
    EXPECT_EQ(windows.window("Mask"), nullptr);
}

// ------------------------------------------------------------ a refused settings file

// The dialog says why the settings file was refused and holds the start-up
// until it is closed: by its OK button, or by a signal that ends the
// application (then the application ends without a window).
TEST_F(WindowApp, ARefusedSettingsFileIsShownInADialogUntilItIsClosed) {
    const std::string message =
        "settings file '/home/user/corvane.json': CAM_FPS is 0, allowed: a whole number from 1 to 240";
    const struct {
        const char* how;
        std::function<void(QMessageBox*)> close;
    } ways[] = {
        {"OK", [](QMessageBox* box) { QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton); }},
        {"terminate signal", [](QMessageBox*) { ::raise(SIGTERM); }},
        {"interrupt signal", [](QMessageBox*) { ::raise(SIGINT); }},
        {"hang-up signal", [](QMessageBox*) { ::raise(SIGHUP); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        struct Seen {
            QString title, text, informative;
            QMessageBox::Icon icon = QMessageBox::NoIcon;
            bool modal = false;
            QList<QAbstractButton*> buttons;
        };
        std::optional<Seen> seen;
        // Finds the dialog once it is up, notes what it shows and closes it.
        QTimer finder;
        finder.setInterval(20);
        QObject::connect(&finder, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (seen || box == nullptr || !box->isVisible() || box->objectName() != "settingsRefusedMessageBox")
                    continue;
                seen = Seen{box->windowTitle(), box->text(), box->informativeText(), box->icon(), box->isModal(),
                            box->buttons()};
                way.close(box);
            }
        });
        // Should the dialog not be found, it is closed all the same (and the
        // test fails below) rather than holding the test.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w)) box->reject();
        });
        finder.start();
        guard.start(kSoonMs);
        app::show_settings_refusal(message);
        finder.stop();
        guard.stop();

        ASSERT_TRUE(seen.has_value()) << "no dialog was shown";
        EXPECT_EQ(seen->title, "Corvane");
        EXPECT_EQ(seen->text, "Corvane cannot start: its settings file was refused.");
        EXPECT_EQ(seen->informative.toStdString(), message);
        EXPECT_EQ(seen->icon, QMessageBox::Critical);
        EXPECT_TRUE(seen->modal);
        EXPECT_EQ(seen->buttons.size(), 1);
        // Gone once it has returned.
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(w->objectName() == "settingsRefusedMessageBox" && w->isVisible());
    }
}

// ------------------------------------------------------------ whole sessions

class WindowSession : public WindowApp {
protected:
    void SetUp() override {
        WindowApp::SetUp();
        ASSERT_TRUE(fs::is_regular_file(CORVANE_TEST_DEMO_CLIP)) << "the build makes the demo clip";
    }

    // A controller offering only the demo clip, shown.
    std::unique_ptr<MainWindowController> demo_controller() {
        auto c = std::make_unique<MainWindowController>(quiet_options({}, CORVANE_TEST_DEMO_CLIP));
        c->window()->show();
        auto* combo = find<QComboBox>(c->window(), "cameraComboBox");
        combo->setCurrentIndex(combo->findText("Demo clip (synthetic pulse video)"));
        return c;
    }

    static void click(QMainWindow* window, const char* button) {
        auto* b = find<QPushButton>(window, button);
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }

    static bool shows_frame(QMainWindow* window) {
        const QPixmap p = find<QLabel>(window, "videoFrameLabel")->pixmap();
        return !p.isNull() && p.size() == QSize(960, 540);
    }
};

TEST_F(WindowSession, TheDemoClipRunsLiveInTheWindowAndEndsCleanly) {
    const WorkingFolder folder("session");
    auto c = demo_controller();
    QMainWindow* w = c->window();
    auto* status = find<QLabel>(w, "statusLabel");
    QSignalSpy finished(c.get(), &MainWindowController::sessionFinished);

    click(w, "startPushButton");
    ASSERT_TRUE(c->session_running());
    EXPECT_FALSE(find<QPushButton>(w, "startPushButton")->isEnabled());
    EXPECT_FALSE(find<QComboBox>(w, "cameraComboBox")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(w, "stopPushButton")->isEnabled());

    // The composited video reaches the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_frame(w) || !finished.isEmpty(); }, kFirstFrameMs))
        << "no frame in the window";
    ASSERT_TRUE(finished.isEmpty()) << finished.first().first().toString().toStdString();
    const QImage frame = find<QLabel>(w, "videoFrameLabel")->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    cv::Mat view(frame.height(), frame.width(), CV_8UC4, const_cast<uchar*>(frame.constBits()),
                 static_cast<std::size_t>(frame.bytesPerLine()));
    EXPECT_GT(cv::mean(view)[1], 30.0) << "the window shows a dark picture";

    // The status follows the session to the baseline, through the states
    // in their order and nothing else.
    const QStringList states = {"Setting Up", "Collecting Pulses", "Creating Baseline", "Live"};
    QStringList seen;
    auto note_status = [&] {
        QString text = status->text();
        text.remove(" (Not Streaming)");
        if (text != "Status" && (seen.isEmpty() || seen.back() != text)) seen << text;
        return text == "Creating Baseline" || text == "Live" || !finished.isEmpty();
    };
    ASSERT_TRUE(QTest::qWaitFor(note_status, kBaselineMs)) << seen.join(" | ").toStdString();
    ASSERT_TRUE(finished.isEmpty()) << "the session ended by itself: "
                                    << finished.first().first().toString().toStdString();
    int last_state = -1;
    for (const QString& s : seen) {
        const int at = static_cast<int>(states.indexOf(s));
        ASSERT_GE(at, 0) << "unexpected status " << s.toStdString() << " in " << seen.join(" | ").toStdString();
        EXPECT_GE(at, last_state) << seen.join(" | ").toStdString();
        last_state = at;
    }

    // A picture of the window during the session.
    const fs::path shot = fs::path(CORVANE_BINARY_DIR) / "tests" / "app" / "window_session.png";
    EXPECT_TRUE(w->grab().save(QString::fromStdString(shot.string())));

    // The overlay toggle flips the event the session reads.
    EXPECT_FALSE(c->overlay_event()->is_set());
    click(w, "overlayTogglePushButton");
    EXPECT_TRUE(c->overlay_event()->is_set());
    click(w, "overlayTogglePushButton");
    EXPECT_FALSE(c->overlay_event()->is_set());

    // END: the session stops without holding up the window.
    click(w, "stopPushButton");
    EXPECT_FALSE(find<QPushButton>(w, "stopPushButton")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kEndMs)) << "the session did not end";
    EXPECT_EQ(finished.first().first().toString(), QString()) << "the session failed";
    EXPECT_FALSE(c->session_running());
    EXPECT_TRUE(find<QPushButton>(w, "startPushButton")->isEnabled());
    EXPECT_TRUE(find<QComboBox>(w, "cameraComboBox")->isEnabled());
    EXPECT_EQ(status->text(), "Status");

    // Nothing left behind, and every measurement on file.
    EXPECT_EQ(children(), std::vector<std::string>{});
    EXPECT_EQ(queues_of(::getpid()), std::vector<std::string>{});
    const auto files = session_files(folder.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(finished.first().at(1).toString().toStdString(), files[0].string());
    EXPECT_EQ(find<QStatusBar>(w, "statusbar")->currentMessage().toStdString(),
              "Session ended. Measurements saved to " + files[0].string());
    EXPECT_GT(expect_complete_csv(files[0]), 100u);

    // Where the picture was: what the session recorded, as a headless run
    // prints it.
    const QString summary = QString::fromStdString(app::session_summary(files[0].string()));
    EXPECT_TRUE(summary.contains(" s analysed, ")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("median heart rate ")) << summary.toStdString();
    const QString shown = find<QLabel>(w, "videoFrameLabel")->text();
    EXPECT_TRUE(shown.contains("Session ended")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(summary.toHtmlEscaped())) << shown.toStdString();
    const fs::path ended_shot = fs::path(CORVANE_BINARY_DIR) / "tests" / "app" / "window_session_ended.png";
    EXPECT_TRUE(w->grab().save(QString::fromStdString(ended_shot.string())));
}

// Closing the window and Log Out alike end the session first; Log Out asks
// before it ends a session, and No keeps the session going.
TEST_F(WindowSession, ClosingTheWindowEndsTheSessionFirst) {
    auto answer_log_out = [](QMainWindow* w, QMessageBox::StandardButton answer) {
        click(w, "logoutPushButton");
        auto* box = w->findChild<QMessageBox*>("logOutMessageBox");
        ASSERT_NE(box, nullptr) << "Log Out did not ask";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), app::kLogOutQuestion);
        QTest::mouseClick(box->button(answer), Qt::LeftButton);
        QCoreApplication::processEvents();
    };
    const struct {
        const char* how;
        std::function<void(MainWindowController&, QMainWindow*)> close;
    } ways[] = {
        {"the window's close", [](MainWindowController&, QMainWindow* w) { EXPECT_FALSE(w->close()); }},
        {"Log Out",
         [&](MainWindowController& c, QMainWindow* w) {
             answer_log_out(w, QMessageBox::No);
             EXPECT_TRUE(c.session_running());
             EXPECT_TRUE(w->isVisible());
             EXPECT_TRUE(find<QPushButton>(w, "stopPushButton")->isEnabled()) << "No ended the session";
             answer_log_out(w, QMessageBox::Yes);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const WorkingFolder folder("close");
        auto c = demo_controller();
        QMainWindow* w = c->window();
        QSignalSpy finished(c.get(), &MainWindowController::sessionFinished);

        click(w, "startPushButton");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shows_frame(w) || !finished.isEmpty(); }, kFirstFrameMs));
        ASSERT_TRUE(finished.isEmpty());

        // The window stays until the session has ended, then closes.
        way.close(*c, w);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(status_message(w), "Ending the session\u2026");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kEndMs)) << "the session did not end";
        EXPECT_EQ(finished.first().first().toString(), QString());
        EXPECT_FALSE(w->isVisible());

        EXPECT_EQ(children(), std::vector<std::string>{});
        EXPECT_EQ(queues_of(::getpid()), std::vector<std::string>{});
        for (const auto& f : session_files(folder.path())) expect_complete_csv(f);
    }
}

TEST_F(WindowSession, ASessionThatCannotStartSaysWhyAndCanBeStartedAgain) {
    const WorkingFolder folder("fail");
    auto c = demo_controller();
    QMainWindow* w = c->window();
    QSignalSpy finished(c.get(), &MainWindowController::sessionFinished);

    host::set_worker_executable("/nonexistent/corvane-worker");
    click(w, "startPushButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kEndMs)) << "the failed session did not end";
    const QString error = finished.first().first().toString();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(find<QStatusBar>(w, "statusbar")->currentMessage(), "The session failed: " + error);
    EXPECT_TRUE(find<QPushButton>(w, "startPushButton")->isEnabled());
    EXPECT_FALSE(find<QPushButton>(w, "stopPushButton")->isEnabled());
    EXPECT_EQ(children(), std::vector<std::string>{});
}

// ------------------------------------------------------------ the entry

// No display of any kind.
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

// True once process `pid` handles `signal` itself.
bool catches(pid_t pid, int signal) {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1ULL;
    }
    return false;
}

constexpr double kEntryBound = test_support::hang_limit(120.0);

// Waits until the entry handles `signal` itself: its window, or its dialog,
// is up. False when it ended before.
bool comes_up(AppRun& entry, int signal) {
    test_support::wait_until([&] { return catches(entry.pid(), signal); },
                             [&] { return entry.wait(0.0).has_value(); }, 120.0);
    return catches(entry.pid(), signal);
}

TEST(WindowAppEntry, RefusesWhatItCannotDoWithAClearLine) {
    const WorkingFolder folder("entry-refuse");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> refused = {"corvane: unknown argument '--bogus'", "usage: corvane [--debug]",
                                              "usage: corvane --headless --source FILE|INDEX --seconds N"};
    const Case cases[] = {
        {{"--bogus"}, kOffscreen, 2, refused},
        {{"--debug", "--bogus"}, kNoDisplay, 2, refused},
        {{},
         kNoDisplay,
         1,
         {"corvane: no display to open the window on (DISPLAY is not set)",
          "for a session without a window: corvane --headless --source FILE|INDEX --seconds N"}},
    };
    for (const Case& k : cases) {
        AppRun entry(CORVANE_WINDOW_APP_ENTRY, folder.path(), k.args, k.env);
        ASSERT_GT(entry.pid(), 0);
        const auto code = entry.wait(kEntryBound);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, k.code) << entry.err();
        for (const auto& line : k.lines) EXPECT_NE(entry.err().find(line + "\n"), std::string::npos) << entry.err();
    }
}

TEST(WindowAppEntry, ATerminateSignalClosesTheWindowAndEndsTheApplication) {
    const WorkingFolder folder("entry-signal");
    for (int signal : {SIGTERM, SIGINT}) {
        AppRun entry(CORVANE_WINDOW_APP_ENTRY, folder.path(), {}, kOffscreen);
        ASSERT_GT(entry.pid(), 0);
        ASSERT_TRUE(comes_up(entry, signal)) << "the window never came up: " << entry.err();
        ::kill(entry.pid(), signal);
        const auto code = entry.wait(kEntryBound);
        ASSERT_TRUE(code.has_value()) << "the application did not end";
        EXPECT_EQ(*code, 0) << entry.err();
    }
}

// The lines of `err` that the application wrote (Qt's own notes aside).
std::vector<std::string> own_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("corvane:", 0) == 0) lines.push_back(line);
    return lines;
}

// A refused settings file: one line on standard error, the dialog (the
// application waits on it, handling the signals that close it), and the
// end with status 1 once the dialog is closed; no main window.
TEST(WindowAppEntry, ARefusedSettingsFileIsShownAndEndsTheApplication) {
    const WorkingFolder folder("entry-settings");
    const fs::path settings = folder.path() / "settings.json";
    struct Case {
        const char* file;
        std::string line;  // after "corvane: settings file '<path>'"
    };
    const Case cases[] = {
        {R"({"CAM_FPS": 0})", ": CAM_FPS is 0, allowed: a whole number from 1 to 240"},
        {R"({"CAM_FPS": })", " is not valid JSON: line 1, column 13: unexpected '}'; expected '[', '{', or a literal"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        std::ofstream(settings) << k.file;
        const std::string line = "corvane: settings file '" + settings.string() + "'" + k.line;
        AppRun entry(CORVANE_WINDOW_APP_ENTRY, folder.path(), {},
                     {"QT_QPA_PLATFORM=offscreen", "CORVANE_SETTINGS=" + settings.string()});
        ASSERT_GT(entry.pid(), 0);
        ASSERT_TRUE(comes_up(entry, SIGTERM)) << "no dialog waits: " << entry.err();
        EXPECT_EQ(own_lines(entry.err()), std::vector<std::string>{line});
        ::kill(entry.pid(), SIGTERM);
        const auto code = entry.wait(kEntryBound);
        ASSERT_TRUE(code.has_value()) << "the application did not end";
        EXPECT_EQ(*code, 1) << entry.err();
        EXPECT_EQ(own_lines(entry.err()), std::vector<std::string>{line});
        EXPECT_TRUE(session_files(folder.path()).empty());
    }
}

// A name that is no setting is said once, on standard error, and the
// application goes on: the window opens; a headless session runs with its
// four workers, each of which loads the file again.
TEST(WindowAppEntry, AnUnknownSettingIsWarnedAboutOnceAndTheApplicationGoesOn) {
    const WorkingFolder folder("entry-unknown");
    const fs::path settings = folder.path() / "settings.json";
    std::ofstream(settings) << R"({"HR_MIN_BPM_TYPO": 30, "ENABLE_RUNTIME_TELEMETRY": false})";
    const std::string warning = "corvane: settings file '" + settings.string() +
                                "': unknown setting HR_MIN_BPM_TYPO has no effect; the nearest known setting is "
                                "HR_MIN_BPM";
    {
        SCOPED_TRACE("window");
        AppRun entry(CORVANE_WINDOW_APP_ENTRY, folder.path(), {},
                     {"QT_QPA_PLATFORM=offscreen", "CORVANE_SETTINGS=" + settings.string()});
        ASSERT_GT(entry.pid(), 0);
        ASSERT_TRUE(comes_up(entry, SIGTERM)) << "the window never came up: " << entry.err();
        ::kill(entry.pid(), SIGTERM);
        const auto code = entry.wait(kEntryBound);
        ASSERT_TRUE(code.has_value()) << "the application did not end";
        EXPECT_EQ(*code, 0) << entry.err();
        EXPECT_EQ(own_lines(entry.err()), std::vector<std::string>{warning});
    }
    {
        SCOPED_TRACE("headless");
        AppRun entry(CORVANE_APP, folder.path(), {"--headless", "--source", CORVANE_TEST_DEMO_CLIP, "--seconds", "5"},
                     {"CORVANE_SETTINGS=" + settings.string()});
        ASSERT_GT(entry.pid(), 0);
        const auto code = entry.wait(kEntryBound);
        ASSERT_TRUE(code.has_value()) << "the session did not end";
        // Every worker ran (and loaded the settings file before it did).
        for (const char* started : {"Process0Worker.run() - requested camera index", "ProcessAWorker.run() - Starting",
                                    "ProcessBWorker.run() - Starting", "ProcessCWorker.run() - Starting"})
            EXPECT_NE(entry.out().find(started), std::string::npos) << started;
        EXPECT_EQ(own_lines(entry.err()), std::vector<std::string>{warning});
    }
}

}  // namespace
