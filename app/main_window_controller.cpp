/*
 * Runs the main window: it offers the cameras and the demo clip, runs one session at a time on its
 * own thread and shows what the session reports. The session thread and the OBS thread never touch
 * a widget; they queue calls to the GUI thread, with pictures and status texts handed over in
 * slots. A joinable thread_ or obs_thread_ means work in progress until the queued end handler
 * joins it, and starting, stopping, logging out and closing rely on that test. A session is ended
 * through the stop event, and a window close that meets running work is put off and repeated by
 * the end handlers.
 */
#include "app/main_window_controller.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include "app/headless.h"
#include "settings/bundled_path.h"
#include "settings/constants.h"
#include "host/console.h"
#include "obs_helper/obs_helper.h"
#include "session/corvane.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Both forms of the credentials below take the role from here, so the window and the session agree
// on it.
constexpr const char* kLocalRole = "therapist";
constexpr const char* kDemoClipResource = "demo/corvane_demo.mkv";

}  // namespace

// ------------------------------------------------------------ free helpers

bool is_v4l2_camera(const std::string& device) {
    // Opened without blocking, so a probe does not wait on the device. A node that is missing or
    // may not be opened counts as no camera.
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_capability cap{};
    int r;
    do {
        // Only a call interrupted by a signal is repeated. Any other failure, such as a file that
        // is no video device, leaves r negative and the node is refused.
        r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    if (r < 0) return false;
    // The capabilities of this device node, where the driver tells them
    // apart from those of the whole device (a camera's second node often
    // carries only its metadata).
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    // Both bits are required: a node that cannot capture video, or cannot stream it, is not
    // offered.
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

// Tries the indexes 0 to max_index - 1 and does not stop at a gap, since the numbering may have
// holes: with cameras at 0 and 2 only, the result is {0, 2}.
std::vector<int> probe_v4l2_cameras(int max_index, const std::string& device_prefix) {
    std::vector<int> found;
    for (int i = 0; i < max_index; ++i) {
        if (is_v4l2_camera(device_prefix + std::to_string(i))) found.push_back(i);
    }
    return found;
}

// The name comes from sysfs. If the file is missing the read fails and the name stays empty, which
// fill_camera_choice takes as "show the index alone".
std::string v4l2_camera_name(int index) {
    std::ifstream in("/sys/class/video4linux/video" + std::to_string(index) + "/name");
    std::string name;
    std::getline(in, name);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    return name;
}

// The clip beside the application wins over the one in the build tree. The fallback path is
// returned without a check that it exists; fill_camera_choice makes that check before it offers
// the clip.
std::string default_demo_clip_path() {
    const std::string shipped = settings::get_bundled_path(kDemoClipResource);
    std::error_code ec;
    if (fs::is_regular_file(shipped, ec)) return shipped;
#ifdef CORVANE_DEMO_CLIP_BUILD_PATH
    return CORVANE_DEMO_CLIP_BUILD_PATH;
#else
    return shipped;
#endif
}

// Puts the choice into the process-wide settings and returns the camera index. It has to run
// before the session is started, because a clip reaches the capture stage through the settings and
// the returned 0 only fills the place of an index.
capture::CameraSource apply_camera_choice(const CameraChoice& choice) {
    if (choice.kind == CameraChoice::Kind::DemoClip) {
        std::error_code ec;
        // The list was filled earlier, so the file may have gone since; start_session turns this
        // exception into a status message.
        if (choice.path.empty() || !fs::is_regular_file(choice.path, ec))
            throw std::runtime_error("the demo clip " + choice.path + " is missing (build the project first)");
        // Made absolute so that the path does not depend on the working folder of the process that
        // reads it.
        settings::Constants::set("CAPTURE_SOURCE_FILE", fs::absolute(choice.path).string());
        settings::Constants::set("CAPTURE_SOURCE_LOOP", true);
        return 0;
    }
    // The setting outlives a session. Without this, a camera chosen after the demo clip would
    // still play the clip.
    settings::Constants::set("CAPTURE_SOURCE_FILE", "");
    return choice.index;
}

bool virtual_camera_supported() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool obs_installer_available() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

QVariantMap local_credentials() { return {{QStringLiteral("role"), QString::fromLatin1(kLocalRole)}}; }

// The same role as local_credentials(), in the form the session takes; the Qt form goes to the
// window's setup.
host::Dict local_credentials_record() { return host::Dict{{"role", kLocalRole}}; }

// Blocks through the download, the start of the installer and the wait, so install_obs runs it on
// a thread of its own. Exceptions pass through to that thread. An installation not detected in
// time is no failure: it returns an ordinary answer.
std::string install_obs_studio() {
    const std::string installer = obs_helper::download_obs_installer();
    obs_helper::run_obs_installer(installer);
    if (obs_helper::wait_for_obs_install()) return "OBS Studio is installed.";
    return "The OBS Studio installer was started, but the installation was not detected within a minute.";
}

// ------------------------------------------------------------ controller

MainWindowController::MainWindowController(ControllerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), window_(std::make_unique<QMainWindow>()),
      overlay_(std::make_shared<host::Event>()) {
    // Each hook the caller left unset gets its default here, before the calls below use them. A
    // demo clip that is set but empty is kept as it is, and then no clip is offered.
    if (!options_.probe_cameras) options_.probe_cameras = [] { return probe_v4l2_cameras(); };
    if (!options_.demo_clip) options_.demo_clip = default_demo_clip_path();
    if (!options_.obs_installed) options_.obs_installed = [] { return obs_helper::is_obs_installed(); };
    // With no hook given the virtual camera counts as not installed, so its warning stays visible.
    if (!options_.virtual_camera_installed) options_.virtual_camera_installed = [] { return false; };
    if (!options_.install_obs) options_.install_obs = install_obs_studio;
    if (!options_.obs_installer_fits) options_.obs_installer_fits = obs_installer_available;
    if (!options_.virtual_camera_possible) options_.virtual_camera_possible = virtual_camera_supported;

    // Local mode: no sign-in, so nothing to upload with.
    settings::Constants::set("ENABLE_AWS_UPLOAD", false);

    // The widgets exist only from here on; each widget() lookup below would throw before it.
    ui_.setupUi(window_.get(), local_credentials());
    // The controller sees the window's close event first and can put it off while work is running.
    window_->installEventFilter(this);

    fill_camera_choice();
    show_install_warnings();

    connect(widget<QPushButton>("startPushButton"), &QPushButton::clicked, this,
            &MainWindowController::start_session);
    connect(widget<QPushButton>("stopPushButton"), &QPushButton::clicked, this,
            &MainWindowController::end_session);
    // HIDE COLORS shows its state as a pressed button; its text stays.
    auto* overlay = widget<QPushButton>("overlayTogglePushButton");
    overlay->setCheckable(true);
    overlay->setChecked(overlay_->is_set());
    // Appended to the style the button already has, so that only the pressed state changes.
    overlay->setStyleSheet(overlay->styleSheet() + QStringLiteral("QPushButton:checked {\n"
                                                                  "  background:#92400E;\n"
                                                                  "  border:2px solid #FDE68A;\n"
                                                                  "}\n"));
    // Connected to clicked, which setChecked() does not emit, so toggle_overlay can correct the
    // button without calling itself again.
    connect(overlay, &QPushButton::clicked, this, &MainWindowController::toggle_overlay);
    wire_sidebar();
    show_what_this_system_lacks();
    // Comes after fill_camera_choice, since Start is enabled only when the list has an entry.
    set_controls(false, false);
}

// Both threads use this object, so they are joined before any member goes. The end handlers they
// queue will not run any more once the object is destroyed, so the joins cannot be left to them.
MainWindowController::~MainWindowController() {
    if (thread_.joinable()) {
        // Set before the join, which would otherwise wait until the session ended by itself.
        stop_->set();
        thread_.join();
    }
    // The OBS helper has no stop event; this waits until it has finished.
    if (obs_thread_.joinable()) obs_thread_.join();
    // Removed first, so that events sent while the window is torn down no longer come to this
    // object.
    window_->removeEventFilter(this);
    window_.reset();
    clients_window_.reset();
}

// Finds a widget by type and object name and throws when either does not match, so a renamed
// widget shows up at its first use instead of as a null pointer. Widgets that may be absent are
// looked up with findChild directly.
template <class T>
T* MainWindowController::widget(const char* object_name) const {
    T* found = window_->findChild<T*>(QString::fromLatin1(object_name));
    if (!found) throw std::logic_error(std::string("the main window has no widget ") + object_name);
    return found;
}

// Rebuilds choices_ and the combo box together: each entry's data is its position in choices_, and
// start_session finds the choice by it. The cameras come first, then the clip.
void MainWindowController::fill_camera_choice() {
    choices_.clear();
    for (int index : options_.probe_cameras()) {
        CameraChoice c;
        c.kind = CameraChoice::Kind::Camera;
        c.index = index;
        const std::string name = v4l2_camera_name(index);
        c.label = QStringLiteral("Camera %1").arg(index);
        // For camera 2 this gives "Camera 2: " and the device's name, or "Camera 2" alone when the
        // name is empty.
        if (!name.empty()) c.label += QStringLiteral(": ") + QString::fromStdString(name);
        choices_.push_back(std::move(c));
    }
    std::error_code ec;
    if (!options_.demo_clip->empty() && fs::is_regular_file(*options_.demo_clip, ec)) {
        CameraChoice c;
        c.kind = CameraChoice::Kind::DemoClip;
        c.path = *options_.demo_clip;
        c.label = QStringLiteral("Demo clip (synthetic pulse video)");
        choices_.push_back(std::move(c));
    }
    auto* combo = widget<QComboBox>("cameraComboBox");
    combo->clear();
    for (std::size_t i = 0; i < choices_.size(); ++i) combo->addItem(choices_[i].label, static_cast<int>(i));
}

void MainWindowController::show_install_warnings() {
    // Where the virtual camera cannot be used at all and OBS Studio is no
    // way to it either (no installer fits: Linux), OBS would bring nothing to
    // a video call: only the virtual camera's warning stands, and it says so
    // once, without a button to set up what cannot be had.
    const bool possible = options_.virtual_camera_possible();
    // True means that no OBS warning is needed. With the Linux defaults possible and the installer
    // test are both false, so obs is true and the OBS label and button are hidden. Where an
    // installer fits, only obs_installed decides.
    const bool obs = (!possible && !options_.obs_installer_fits()) || options_.obs_installed();
    widget<QLabel>("installOBSLabel")->setVisible(!obs);
    widget<QPushButton>("installOBSPushButton")->setVisible(!obs);
    const bool vcam = options_.virtual_camera_installed();
    widget<QLabel>("installVCamLabel")->setVisible(!vcam);
    // The label may stand without its button: on Linux vcam is false by default, so the label
    // shows, while possible is false and hides the button.
    widget<QPushButton>("installVCamPushButton")->setVisible(!vcam && possible);
}

// Changes texts and the enabled state only; which of these widgets are visible is decided in
// show_install_warnings.
void MainWindowController::show_what_this_system_lacks() {
    // Where the virtual camera cannot exist, its warning says so instead of
    // asking for an installation nobody can make.
    if (!options_.virtual_camera_possible()) {
        auto* label = widget<QLabel>("installVCamLabel");
        label->setText(QString::fromUtf8(kVirtualCameraUnavailableText));
        label->setStyleSheet(QStringLiteral("color:#6B7280; font: 10pt \"Arial Rounded MT Bold\";"));
    }
    if (!options_.obs_installer_fits()) {
        auto* button = widget<QPushButton>("installOBSPushButton");
        // install_obs makes the same test and returns, so its end handler, which enables the
        // button again, is not reached on such a system.
        button->setEnabled(false);
        button->setToolTip(QString::fromUtf8(kObsInstallerTip));
    }
}

void MainWindowController::wire_sidebar() {
    connect(widget<QPushButton>("installOBSPushButton"), &QPushButton::clicked, this,
            &MainWindowController::install_obs);
    // Built for every role but "client".
    if (auto* clients = window_->findChild<QPushButton*>(QStringLiteral("manageClientsPushButton")))
        connect(clients, &QPushButton::clicked, this, &MainWindowController::open_client_manager);
    connect(widget<QPushButton>("logoutPushButton"), &QPushButton::clicked, this, &MainWindowController::log_out);

    // These buttons are connected to nothing here: they are disabled, and the tooltip gives the
    // reason.
    const std::pair<const char*, const char*> unavailable[] = {
        {"installVCamPushButton", kVirtualCameraTip},
        {"quickStartGuidePushButton", kQuickStartGuideTip},
        {"manageSubscriptionPushButton", kSubscriptionTip},
        {"helpPushButton", kHelpTip},
    };
    for (const auto& [name, tip] : unavailable) {
        auto* button = widget<QPushButton>(name);
        button->setEnabled(false);
        button->setToolTip(QString::fromUtf8(tip));
    }
}

// Three states are used: (false, false) when idle, (true, false) in a session and (true, true)
// while it ends. In the last one Start, Stop and the camera list are all disabled until
// on_session_ended goes back to idle.
void MainWindowController::set_controls(bool running, bool stopping) {
    auto* combo = widget<QComboBox>("cameraComboBox");
    widget<QPushButton>("startPushButton")->setEnabled(!running && combo->count() > 0);
    combo->setEnabled(!running);
    widget<QPushButton>("stopPushButton")->setEnabled(running && !stopping);
}

void MainWindowController::show_message(const QString& text) { widget<QStatusBar>("statusbar")->showMessage(text); }

// Runs in the GUI thread and returns once the session's thread is started. What can fail
// beforehand is caught here and leaves thread_ unstarted, so the user can try again.
void MainWindowController::start_session() {
    // Also true for a session that has finished but whose end handler has not yet joined the
    // thread.
    if (thread_.joinable()) return;
    const int at = widget<QComboBox>("cameraComboBox")->currentData().toInt();
    // An empty combo box gives no data, which toInt() turns into 0, a valid-looking position;
    // hence the separate test for an empty list.
    if (choices_.empty() || at < 0 || at >= static_cast<int>(choices_.size())) {
        show_message(QStringLiteral("No camera or demo clip to start a session with."));
        return;
    }
    capture::CameraSource source;
    std::unique_ptr<session::Corvane> corvane;
    try {
        source = apply_camera_choice(choices_[static_cast<std::size_t>(at)]);
        // A new event for each session, because end_session sets it and a set event would stop the
        // next session.
        stop_ = std::make_shared<host::Event>();
        // The callbacks only pass data on to the GUI thread. overlay_ is the same event for every
        // session, so the HIDE COLORS state carries over from one to the next.
        corvane = std::make_unique<session::Corvane>(
            stop_, overlay_, [this](const cv::Mat& frame) { on_frame(frame); },
            [this](const std::string& text) { on_label(text); }, [source] { return source; },
            host::Value(local_credentials_record()), [this](const std::string& name) { on_alert(name); });
        corvane->debug_views = options_.debug_windows;
    } catch (const std::exception& e) {
        show_message(QStringLiteral("Cannot start the session: ") + QString::fromStdString(e.what()));
        host::print_err_line(std::string("corvane: cannot start the session: ") + e.what());
        return;
    }

    stopping_ = false;
    // The thread owns the session from here on. The lambda is mutable so that it can destroy the
    // session itself.
    thread_ = std::thread([this, corvane = std::move(corvane)]() mutable {
        std::string error;
        try {
            corvane->run();
        } catch (const std::exception& e) {
            error = e.what();
            // An empty error stands for success from here to on_session_ended, so an exception
            // without a text needs one.
            if (error.empty()) error = "unknown failure";
        } catch (...) {
            error = "unknown failure";
        }
        std::error_code ec;
        const fs::path csv = fs::absolute(corvane->output_file, ec);
        // What the session recorded, read here rather than in the GUI thread
        // (a long session's file is large).
        QString q_summary;
        std::error_code exists_ec;
        if (error.empty() && !corvane->output_file.empty() && fs::is_regular_file(csv, exists_ec))
            q_summary = QString::fromStdString(session_summary(csv.string(), corvane->rows_lost));
        // A session that ended by itself (a stage ended, the performance
        // monitor) says why in the status bar, after the usual end.
        const QString q_reason = QString::fromStdString(corvane->end_reason);
        if (error.empty() && !corvane->end_reason.empty())
            host::print_err_line("corvane: the session ended early: " + corvane->end_reason);
        // The session is destroyed on its own thread before the end is announced, so the GUI
        // thread's join has little left to wait for. What the handler needs has been copied out
        // above.
        corvane.reset();
        const QString q_error = QString::fromStdString(error), q_csv = QString::fromStdString(csv.string());
        QMetaObject::invokeMethod(
            this,
            [this, q_error, q_csv, q_reason, q_summary] {
                // Called first, because it writes its own status message, which the one about the
                // early end then replaces.
                on_session_ended(q_error, q_csv, q_summary);
                // A failed session keeps its failure message, and one that ended normally keeps
                // the usual one.
                if (!q_error.isEmpty() || q_reason.isEmpty()) return;
                std::error_code exists_ec;
                const bool saved = fs::is_regular_file(q_csv.toStdString(), exists_ec);
                show_message(QStringLiteral("Session ended early: ") + q_reason +
                             (saved ? QStringLiteral(". Measurements saved to ") + q_csv : QStringLiteral(".")));
            },
            Qt::QueuedConnection);
    });
    // The end handler is queued to this same thread, so it cannot run before these lines, even if
    // the session ends at once. The controls therefore cannot be left in the running state.
    set_controls(true, false);
    show_message(QString());
    emit sessionStarted();
}

// Only asks for the end and returns; the session finishes on its thread and on_session_ended does
// the rest. A second call while stopping does nothing.
void MainWindowController::end_session() {
    if (!thread_.joinable() || stopping_) return;
    stopping_ = true;
    stop_->set();
    set_controls(true, true);
    show_message(QStringLiteral("Ending the session\u2026"));
}

void MainWindowController::toggle_overlay() {
    if (overlay_->is_set()) {
        overlay_->clear();
    } else {
        overlay_->set();
    }
    // The click has already flipped the checkable button; this ties it to the event, which holds
    // the actual state.
    widget<QPushButton>("overlayTogglePushButton")->setChecked(overlay_->is_set());
}

void MainWindowController::install_obs() {
    // No installer fits this system: nothing to fetch.
    if (obs_thread_.joinable() || !options_.obs_installer_fits()) return;
    // Disabled until on_obs_install_ended, which also joins the thread and so allows another try.
    widget<QPushButton>("installOBSPushButton")->setEnabled(false);
    show_message(QStringLiteral("Installing OBS Studio\u2026"));
    // The helper blocks for as long as its transfers and its wait take; the
    // window goes on meanwhile.
    obs_thread_ = std::thread([this, run = options_.install_obs] {
        QString answer;
        bool failed = false;
        try {
            answer = QString::fromStdString(run());
        } catch (const std::exception& e) {
            // Failures become an answer too, so the handler is queued whatever happens; without it
            // the button would stay disabled and a waiting close would never come.
            answer = QStringLiteral("Cannot install OBS Studio: ") + QString::fromStdString(e.what());
            failed = true;
        } catch (...) {
            answer = QStringLiteral("Cannot install OBS Studio: unknown failure");
            failed = true;
        }
        QMetaObject::invokeMethod(
            this, [this, answer, failed] { on_obs_install_ended(answer, failed); }, Qt::QueuedConnection);
    });
}

// The window is built at the first call and kept. Closing it only hides it, so later calls show
// the same one again.
void MainWindowController::open_client_manager() {
    if (!clients_window_) {
        clients_window_ = std::make_unique<QMainWindow>();
        clients_ui_.setupUi(clients_window_.get());
        connect(clients_ui_.returnPushButton, &QPushButton::clicked, clients_window_.get(), &QWidget::close);
        // Nowhere to add a client to without an account.
        const QString tip = QString::fromUtf8(kAddClientTip);
        for (QWidget* w : std::initializer_list<QWidget*>{clients_ui_.clientNameLineEdit,
                                                          clients_ui_.clientEmailLineEdit,
                                                          clients_ui_.addClientPushButton}) {
            w->setEnabled(false);
            w->setToolTip(tip);
        }
    }
    clients_window_->show();
    clients_window_->raise();
    clients_window_->activateWindow();
}

void MainWindowController::log_out() {
    // Without a session there is nothing to confirm. The close still passes through eventFilter,
    // which waits for a running OBS helper.
    if (!thread_.joinable()) {
        window_->close();
        return;
    }
    if (window_->findChild<QMessageBox*>(QStringLiteral("logOutMessageBox"))) return;  // already asking
    auto* box = new QMessageBox(QMessageBox::Question, QCoreApplication::translate("MainWindow", "Log Out"),
                                QString::fromUtf8(kLogOutQuestion), QMessageBox::Yes | QMessageBox::No, window_.get());
    box->setObjectName(QStringLiteral("logOutMessageBox"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box] {
        // The box is deleted some time after it has finished. Without its name the test above no
        // longer finds it, so a new log-out can ask again at once.
        box->setObjectName(QString());
        // The window's close ends the session first.
        if (box->clickedButton() == box->button(QMessageBox::Yes)) window_->close();
    });
    // open() does not block here, so pictures and the end of the session are still handled while
    // the question stands.
    box->open();
}

// Holds back a close while either thread is joinable and remembers it in close_when_ended_. The
// end handlers then close the window again through close_if_waiting, and that close passes through
// here once more.
bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close) {
        if (thread_.joinable() || obs_thread_.joinable()) {
            // The window closes once the session and the OBS helper have
            // ended.
            event->ignore();
            close_when_ended_ = true;
            // With both running, the session is ended first. The repeated close then finds only
            // the OBS helper and shows the other message.
            if (thread_.joinable()) {
                end_session();
            } else {
                show_message(QStringLiteral("Closing once the OBS Studio helper has finished\u2026"));
            }
            // Returning true keeps the event from the window, which would otherwise close.
            return true;
        }
        close_when_ended_ = false;
        // The client manager is a top-level window of its own and would stay open after the main
        // one.
        if (clients_window_) clients_window_->close();
    }
    return QObject::eventFilter(watched, event);
}

// ---- session thread

void MainWindowController::on_frame(const cv::Mat& frame) {
    // The image below reads the data as three bytes per pixel, so a picture of another type is
    // dropped.
    if (frame.empty() || frame.type() != CV_8UC3) return;
    // This image only wraps the frame's memory, using its row length in bytes, since rows may be
    // padded. The copy in the next step is needed because the GUI thread reads the picture after
    // this callback has returned.
    QImage image(frame.data, frame.cols, frame.rows, static_cast<qsizetype>(frame.step), QImage::Format_BGR888);
    if (frame_slot_.put(image.copy()))
        QMetaObject::invokeMethod(this, &MainWindowController::deliver_frame, Qt::QueuedConnection);
}

void MainWindowController::on_label(const std::string& text) {
    // Like on_frame, it queues a delivery only when put() returns true, so not every text needs an
    // event of its own.
    if (label_slot_.put(QString::fromStdString(text)))
        QMetaObject::invokeMethod(this, &MainWindowController::deliver_label, Qt::QueuedConnection);
}

// Alerts bypass the slots: each is queued by itself and shown in its turn.
void MainWindowController::on_alert(const std::string& name) {
    const QString text = QStringLiteral("Performance alert: ") + QString::fromStdString(name);
    QMetaObject::invokeMethod(this, [this, text] { show_message(text); }, Qt::QueuedConnection);
}

// ---- GUI thread

void MainWindowController::deliver_frame() {
    // An empty slot changes nothing, for instance when on_session_ended has already taken the
    // picture.
    if (auto image = frame_slot_.take()) widget<QLabel>("videoFrameLabel")->setPixmap(QPixmap::fromImage(*image));
}

void MainWindowController::deliver_label() {
    if (auto text = label_slot_.take()) widget<QLabel>("statusLabel")->setText(*text);
}

// Brings the window back to idle after any end, good or bad. An empty error means that the session
// did not fail, and an empty summary leaves the picture area blank.
void MainWindowController::on_session_ended(const QString& error, const QString& csv, const QString& summary) {
    // Joining makes thread_ free again; until then start_session refuses and a close is put off.
    if (thread_.joinable()) thread_.join();
    stop_.reset();
    stopping_ = false;
    // Taken and dropped, so that nothing left over from this session is shown after it.
    frame_slot_.take();
    label_slot_.take();
    auto* video = widget<QLabel>("videoFrameLabel");
    video->clear();
    if (!summary.isEmpty()) {
        // Where the picture was: what the session recorded.
        video->setWordWrap(true);
        video->setTextFormat(Qt::RichText);
        // The summary contains the file's path. It is escaped because characters such as & or <
        // would be read as markup in rich text.
        video->setText(QStringLiteral("<div style=\"color:#F9FAFB; font-size:16pt;\"><p><b>Session ended</b></p>"
                                      "<p>%1</p></div>")
                           .arg(summary.toHtmlEscaped()));
    }
    widget<QLabel>("statusLabel")->setText(QCoreApplication::translate("MainWindow", "Status"));
    set_controls(false, false);

    std::error_code ec;
    // A failure comes before the file: even when measurements were saved, the status bar then
    // names the error.
    if (!error.isEmpty()) {
        show_message(QStringLiteral("The session failed: ") + error);
        host::print_err_line("corvane: the session failed: " + error.toStdString());
    } else if (!csv.isEmpty() && fs::is_regular_file(csv.toStdString(), ec)) {
        show_message(QStringLiteral("Session ended. Measurements saved to ") + csv);
    } else {
        show_message(QStringLiteral("Session ended. No measurements were recorded."));
    }
    emit sessionFinished(error, csv);
    // Comes last, after the listeners have had the signal, since it may close the window.
    close_if_waiting();
}

// Runs in the GUI thread after the helper's thread has delivered its answer, whether it succeeded
// or not.
void MainWindowController::on_obs_install_ended(const QString& answer, bool failed) {
    if (obs_thread_.joinable()) obs_thread_.join();
    widget<QPushButton>("installOBSPushButton")->setEnabled(true);
    // Asks the hooks again, so the OBS warning goes away once OBS Studio is detected.
    show_install_warnings();
    show_message(answer);
    if (failed) {
        QString line = answer;
        // Turns "Cannot install" into "cannot install" to follow the "corvane: " prefix. A failed
        // answer starts with that fixed text, so there is a first letter.
        line[0] = line[0].toLower();
        host::print_err_line("corvane: " + line.toStdString());
    }
    // No box when the window is about to close, as it would be a child of that window.
    if (!close_when_ended_) {
        auto* box = new QMessageBox(failed ? QMessageBox::Warning : QMessageBox::Information,
                                    QCoreApplication::translate("MainWindow", "Install OBS"), answer,
                                    QMessageBox::Ok, window_.get());
        box->setObjectName(QStringLiteral("obsAnswerMessageBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    emit obsInstallFinished(answer, failed);
    close_if_waiting();
}

void MainWindowController::close_if_waiting() {
    // Only a new request to close: if the other thread is still running, eventFilter puts it off
    // again.
    if (close_when_ended_) window_->close();
}

}  // namespace app
