// The controller of the main window: fills the camera choice, runs a
// session (session::Corvane) on its own thread when START is pressed, shows
// the composited video and the status text, ends the session on END or when
// the window is closed and then shows what it recorded (the summary a
// headless run prints), and keeps the install warnings up to date (where
// neither the virtual camera nor OBS Studio can be had, only the virtual
// camera's warning, saying so). HIDE
// COLORS stays pressed (checked) while the virtual camera gets the picture
// without the meter. The sidebar: Install OBS runs the OBS helper in a
// thread of its own and shows its answer; Manage Clients opens the client
// manager; Log Out closes the window (during a session only once the user
// has confirmed that the session ends). What this build or system cannot do
// (the virtual camera, an OBS installer on Linux, the guide, the
// subscription, the support pages) is disabled with a tool tip that says
// why.
//
// Local mode: nobody signs in; the credentials record holds a role and
// nothing else, and the session upload is off.
//
// Threads: the window lives in the GUI thread. The session runs in a thread
// of its own and reaches the window only through the callbacks below, which
// never wait for the GUI thread: a frame or a status text is left in a slot
// that keeps only the newest one, and the GUI thread is asked to pick it up
// once (one pending delivery at most).
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "capture/camera_profile.h"
#include "gui/clients_form.h"
#include "gui/main_form.h"
#include "host/event.h"
#include "host/value.h"

namespace app {

// One entry of the camera choice.
struct CameraChoice {
    enum class Kind { Camera, DemoClip };
    Kind kind = Kind::Camera;
    int index = 0;     // Camera: the device index
    std::string path;  // DemoClip: the video file
    QString label;     // the text in the list
};

// Whether `device` is a V4L2 node that captures video by streaming, as the
// capture stage reads a camera: asked of the driver (VIDIOC_QUERYCAP), which
// neither starts the camera nor changes its mode.
bool is_v4l2_camera(const std::string& device);

// Indices below `max_index` whose device <device_prefix><index> is such a
// camera (/dev/video<index> by default).
std::vector<int> probe_v4l2_cameras(int max_index = 8, const std::string& device_prefix = "/dev/video");

// The camera's name as the driver tells it (/sys/class/video4linux), or
// empty.
std::string v4l2_camera_name(int index);

// The bundled demo clip: a copy shipped beside the application
// ("demo/corvane_demo.mkv" among the resources) when there is one, else the
// clip the build made.
std::string default_demo_clip_path();

// Sets the capture settings for `choice` (a video file read in the camera's
// place, looping, for the demo clip; the cameras themselves otherwise) and
// returns the camera source the session is to ask for. Throws
// std::runtime_error when the demo clip is missing.
capture::CameraSource apply_camera_choice(const CameraChoice& choice);

// The credentials of local mode: only a role.
QVariantMap local_credentials();
host::Dict local_credentials_record();

// The OBS Studio installation behind Install OBS: the OBS helper downloads
// the latest installer for this system, starts it and waits for the
// installation. Returns the line to show; throws the helper's errors (on
// Linux: no installer fits). Blocks for as long as the helper does.
std::string install_obs_studio();

// Tool tips of the sidebar buttons this build disables.
inline constexpr const char* kVirtualCameraTip =
    "The virtual camera is a Windows program; it cannot be set up on this system.";
inline constexpr const char* kObsInstallerTip =
    "Corvane has no OBS Studio installer for this system; install OBS Studio with the system's package manager.";
// What the virtual camera warning says on a system that cannot have it.
inline constexpr const char* kVirtualCameraUnavailableText = "The virtual camera is available on Windows only.";
// Log Out while a session runs asks first.
inline constexpr const char* kLogOutQuestion = "A session is running. End the session and log out?";

// Whether this system has a virtual camera and an OBS Studio installer that
// Corvane can set up (Windows and macOS have; Linux has neither).
bool virtual_camera_supported();
bool obs_installer_available();
inline constexpr const char* kQuickStartGuideTip = "The quick start guide is not part of this build.";
inline constexpr const char* kSubscriptionTip =
    "Subscriptions belong to a signed-in account; Corvane runs here in local mode, without sign-in.";
inline constexpr const char* kHelpTip = "The help and support pages are not part of this build.";
// Tool tip of the client manager's add row.
inline constexpr const char* kAddClientTip =
    "Clients are kept with a signed-in account; Corvane runs here in local mode, without sign-in.";

// A hand-over slot from one producer thread to the GUI thread that keeps
// only the newest value. put() answers true when the caller has to schedule
// a pick-up (none is pending); take() returns the newest value and ends the
// pending pick-up.
template <class T>
class LatestSlot {
public:
    bool put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        if (pending_) return false;
        pending_ = true;
        return true;
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        pending_ = false;
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    bool pending_ = false;
};

struct ControllerOptions {
    // The cameras to list; default: probe_v4l2_cameras().
    std::function<std::vector<int>()> probe_cameras;
    // The demo clip; listed only when the file exists. Default:
    // default_demo_clip_path().
    std::optional<std::string> demo_clip;
    // Whether OBS Studio is installed; default: the OBS helper's check.
    std::function<bool()> obs_installed;
    // Whether the Corvane virtual camera is installed; default: false, since
    // this system has no camera filter to install.
    std::function<bool()> virtual_camera_installed;
    // Runs the OBS Studio installation (in a thread of its own); default:
    // install_obs_studio().
    std::function<std::string()> install_obs;
    // Whether an OBS Studio installer fits this system; without one Install
    // OBS is disabled with kObsInstallerTip. Default:
    // obs_installer_available().
    std::function<bool()> obs_installer_fits;
    // Whether the virtual camera can be set up here; without it its warning
    // says so (kVirtualCameraUnavailableText) without a set-up button, and
    // where no OBS Studio installer fits either, it stands alone: no OBS
    // warning. Default: virtual_camera_supported().
    std::function<bool()> virtual_camera_possible;
    // Opens the session's debug windows.
    bool debug_windows = false;
};

class MainWindowController : public QObject {
    Q_OBJECT
public:
    explicit MainWindowController(ControllerOptions options = {}, QObject* parent = nullptr);
    // Ends a running session and waits for it and for a running OBS helper.
    ~MainWindowController() override;

    QMainWindow* window() const { return window_.get(); }
    const std::vector<CameraChoice>& camera_choices() const { return choices_; }
    bool session_running() const { return thread_.joinable(); }
    bool obs_install_running() const { return obs_thread_.joinable(); }
    // The client manager window once Manage Clients has opened it.
    QMainWindow* client_manager() const { return clients_window_.get(); }
    // The overlay toggle the sessions read (kept across sessions).
    const host::EventPtr& overlay_event() const { return overlay_; }

signals:
    void sessionStarted();
    // After the session thread has been joined; `error` is empty after a
    // clean end, `csv` the session file's path.
    void sessionFinished(const QString& error, const QString& csv);
    // After the OBS helper's thread has been joined: the line shown, and
    // whether it reports a failure.
    void obsInstallFinished(const QString& answer, bool failed);

public slots:
    void start_session();
    void end_session();
    void toggle_overlay();
    void install_obs();
    void open_client_manager();
    // Closes the window. During a session it asks first (a message box,
    // "logOutMessageBox"); only Yes ends the session and closes the window.
    void log_out();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class T>
    T* widget(const char* object_name) const;
    void fill_camera_choice();
    void show_install_warnings();
    void show_what_this_system_lacks();
    void wire_sidebar();
    void set_controls(bool running, bool stopping);
    void show_message(const QString& text);

    // Called in the session thread.
    void on_frame(const cv::Mat& frame);
    void on_label(const std::string& text);
    void on_alert(const std::string& name);

    // GUI thread.
    void deliver_frame();
    void deliver_label();
    void on_session_ended(const QString& error, const QString& csv, const QString& summary);
    void on_obs_install_ended(const QString& answer, bool failed);
    // Closes the window once nothing runs any more, when a close waits.
    void close_if_waiting();

    ControllerOptions options_;
    std::unique_ptr<QMainWindow> window_;
    Ui_MainWindow ui_;
    std::vector<CameraChoice> choices_;

    host::EventPtr overlay_;
    host::EventPtr stop_;
    std::thread thread_;
    bool stopping_ = false;
    bool close_when_ended_ = false;
    std::thread obs_thread_;
    std::unique_ptr<QMainWindow> clients_window_;
    Ui_ClientManagerWindow clients_ui_;
    LatestSlot<QImage> frame_slot_;
    LatestSlot<QString> label_slot_;
};

}  // namespace app
