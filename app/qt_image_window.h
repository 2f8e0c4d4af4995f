// The session's debug image windows in the application's own Qt, in place
// of the image library's windows (those are built against another Qt and
// never enter this process).
//
// The session calls these from its own thread; every window lives in the GUI
// thread. An image is left in a per-window slot that keeps only the newest
// one, and the GUI thread is asked once to show it. A key pressed in one of
// the windows is kept until the session's next key wait takes it (Esc is
// 27, as the image library gives it).
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "session/corvane.h"

class QLabel;

namespace app {

// A copy of an 8-bit image with 1, 3 (BGR) or 4 (BGRA) channels; a null
// image for anything else.
QImage to_qimage(const cv::Mat& image);

class QtSessionWindows final : public QObject, public session::SessionWindows {
    Q_OBJECT
public:
    // Create in the GUI thread.
    explicit QtSessionWindows(QObject* parent = nullptr);
    ~QtSessionWindows() override;

    void named_window(const std::string& name, bool resizable) override;
    // Shows the image in the window of that name, making the window first
    // when there is none yet.
    void show(const std::string& name, const cv::Mat& image) override;
    // Waits `ms` milliseconds on the session clock, then returns the key
    // pressed in a window since the last call, or -1.
    int wait_key(int ms) override;
    void destroy_all() override;

    // The window of that name (GUI thread), or nullptr.
    QLabel* window(const QString& name) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Pending {
        QImage image;
        bool scheduled = false;
    };
    // GUI thread.
    QLabel* make_window(const QString& name, bool resizable);
    void present(const QString& name);
    void close_all();

    std::map<QString, QPointer<QLabel>> windows_;  // GUI thread only
    std::mutex mutex_;
    std::map<QString, Pending> pending_;
    std::atomic<int> key_{-1};
};

}  // namespace app
