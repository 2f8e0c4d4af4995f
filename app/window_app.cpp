/*
 * Starts the windowed application and turns its outcome into an exit code: 2 for a refused
 * argument, 1 for a failed start, otherwise what the event loop returns. The display is checked
 * first, then arguments and settings, and only then are the modules, the controller and its window
 * set up. Termination signals travel through a socket pair into the GUI thread, where they close
 * whichever window is current. Scoped objects undo the setup in reverse order.
 */
#include "app/window_app.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "settings/constants.h"
#include "app/main_window_controller.h"
#include "app/qt_image_window.h"
#include "host/console.h"
#include "host/process.h"
#include "processes/module.h"
#include "session/corvane.h"

namespace app {

namespace {

constexpr const char* kUsage = "usage: corvane [--debug]";
constexpr const char* kHeadlessCommand = "corvane --headless --source FILE|INDEX --seconds N";

// Global because a signal handler receives no context. Both ends are -1 while no CloseOnSignal
// lives; the objects share this pair, so only one may exist at a time.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but write(), which is allowed inside a signal handler; Qt calls are not. The byte's
// value is never looked at.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
}

std::filesystem::path own_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

// A variable that is set but empty counts as missing.
bool has_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Runs before QApplication is built, because Qt ends the process itself when it can load no
// platform. It looks only for a setting that names a display or platform and does not try to
// connect.
bool display_reachable(int argc, char** argv) {
    if (has_text("QT_QPA_PLATFORM") || has_text("DISPLAY") || has_text("WAYLAND_DISPLAY")) return true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "-platform") return true;
    return false;
}

// SIGINT, SIGTERM and SIGHUP close the window (the main window, or the
// dialog that says why the application cannot start) as the user would: the
// main window ends a running session first, so that its measurements are
// complete.
class CloseOnSignal {
public:
    explicit CloseOnSignal(QWidget* window) {
        // Without the pair no handlers are installed, so the signals keep their previous action.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_pipe) != 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, window, [window] {
            char buffer[16];
            // The socket does not block, so the loop ends once it is empty. Three signals in quick
            // succession leave three bytes, which one pass reads before a single close().
            while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
            }
            window->close();
        });
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // Installed last, when the pair and the notifier are ready to receive.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
    }
    ~CloseOnSignal() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        // The handlers go first, so that none can write to a closed descriptor; the notifier goes
        // before the descriptor it watches.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
        notifier_.reset();
        for (int& fd : g_signal_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    CloseOnSignal(const CloseOnSignal&) = delete;
    CloseOnSignal& operator=(const CloseOnSignal&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The session's debug windows and key wait in this Qt while it lives;
// windowless sessions again afterwards.
class QtWindowsForSessions {
public:
    QtWindowsForSessions() : windows_(std::make_shared<QtSessionWindows>()) { session::module().windows = windows_; }
    ~QtWindowsForSessions() { session::module().windows = std::make_shared<session::SessionWindows>(); }
    QtWindowsForSessions(const QtWindowsForSessions&) = delete;
    QtWindowsForSessions& operator=(const QtWindowsForSessions&) = delete;

private:
    std::shared_ptr<QtSessionWindows> windows_;
};

int refuse_argument(const std::string& arg) {
    host::print_err_line("corvane: unknown argument '" + arg + "'");
    host::print_err_line(kUsage);
    host::print_err_line(std::string("usage: ") + kHeadlessCommand);
    return 2;
}

}  // namespace

void show_settings_refusal(const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Corvane"),
                    QStringLiteral("Corvane cannot start: its settings file was refused."), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("settingsRefusedMessageBox"));
    box.setInformativeText(QString::fromStdString(message));
    const CloseOnSignal close_on_signal(&box);
    // exec() runs its own event loop, so the signal notifier already works here, before the
    // application's main loop has started.
    box.exec();
}

int run_window_app(int argc, char** argv) {
    host::init_process_streams();
    if (!display_reachable(argc, argv)) {
        // Without a display Qt takes no options either: every argument but
        // ours is refused first.
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) != "--debug") return refuse_argument(argv[i]);
        host::print_err_line("corvane: no display to open the window on (DISPLAY is not set)");
        host::print_err_line(std::string("for a session without a window: ") + kHeadlessCommand);
        return 1;
    }
    try {
        QApplication qt(argc, argv);
        ControllerOptions options;
        // QApplication has already removed the options it knows: "-platform offscreen --debug"
        // leaves only "--debug" to check.
        const QStringList args = QApplication::arguments();
        for (qsizetype i = 1; i < args.size(); ++i) {
            if (args[i] == QStringLiteral("--debug")) {
                options.debug_windows = true;
            } else {
                return refuse_argument(args[i].toStdString());
            }
        }
        // The settings once the application can show a dialog: a user who
        // started Corvane from the desktop reads no standard error.
        try {
            for (const std::string& warning : settings::init_constants()) host::print_err_line("corvane: " + warning);
        } catch (const std::exception& e) {
            host::print_err_line(std::string("corvane: ") + e.what());
            show_settings_refusal(e.what());
            return 1;
        }
        processes::init_processes_module();
        session::init_corvane_module();
        // The worker is looked for beside this executable, whatever the working directory is.
        host::set_worker_executable((own_folder() / "corvane-worker").string());

        // The order of these three matters on the way out: signal handling stops first, then the
        // controller ends and joins a running session, and only then are the session's windows
        // replaced.
        const QtWindowsForSessions session_windows;
        MainWindowController controller(std::move(options));
        const CloseOnSignal close_on_signal(controller.window());
        controller.window()->show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        host::print_err_line(std::string("corvane: ") + e.what());
        return 1;
    }
}

}  // namespace app
