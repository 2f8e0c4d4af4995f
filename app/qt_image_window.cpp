/*
 * Moves debug images from the session's thread to label windows in the GUI thread, and key presses
 * back the other way. show() stores a copy under the window's title and queues present(), which
 * takes it out and draws it. The mutex guards that store, the key is atomic, and the window map
 * needs no lock because the queued calls touch it in the GUI thread.
 */
#include "app/qt_image_window.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>

#include "host/clock.h"

namespace app {

namespace {

constexpr const char* kResizableProperty = "corvaneResizable";
constexpr int kEscKey = 27;

}  // namespace

QImage to_qimage(const cv::Mat& image) {
    if (image.empty() || image.depth() != CV_8U) return {};
    const auto step = static_cast<qsizetype>(image.step);
    switch (image.channels()) {
        // QImage only wraps the buffer it is given, so copy() is what lets the result outlive the
        // Mat. The step is passed because QImage otherwise assumes rows padded to 4 bytes: a
        // continuous BGR image 5 pixels wide has 15-byte rows, not 16.
        case 1: return QImage(image.data, image.cols, image.rows, step, QImage::Format_Grayscale8).copy();
        case 3: return QImage(image.data, image.cols, image.rows, step, QImage::Format_BGR888).copy();
        // BGRA bytes are Qt's 32-bit ARGB on a little-endian machine.
        case 4: return QImage(image.data, image.cols, image.rows, step, QImage::Format_ARGB32).copy();
        default: return {};
    }
}

QtSessionWindows::QtSessionWindows(QObject* parent) : QObject(parent) {}

QtSessionWindows::~QtSessionWindows() { close_all(); }

void QtSessionWindows::named_window(const std::string& name, bool resizable) {
    const QString title = QString::fromStdString(name);
    QMetaObject::invokeMethod(
        this, [this, title, resizable] { make_window(title, resizable); }, Qt::QueuedConnection);
}

void QtSessionWindows::show(const std::string& name, const cv::Mat& image) {
    QImage copy = to_qimage(image);
    if (copy.isNull()) return;
    const QString title = QString::fromStdString(name);
    {
        std::lock_guard lock(mutex_);
        Pending& p = pending_[title];
        p.image = std::move(copy);
        // A second image arriving before present() runs replaces the first and queues nothing, so
        // a slow GUI thread drops images instead of collecting events.
        if (p.scheduled) return;
        p.scheduled = true;
    }
    QMetaObject::invokeMethod(this, [this, title] { present(title); }, Qt::QueuedConnection);
}

int QtSessionWindows::wait_key(int ms) {
    // Dividing by 1000.0 keeps fractions: 1 ms becomes 0.001 s, where integer division would give
    // 0.
    host::clock().sleep(ms / 1000.0);
    return key_.exchange(-1);
}

void QtSessionWindows::destroy_all() {
    QMetaObject::invokeMethod(this, [this] { close_all(); }, Qt::QueuedConnection);
}

QLabel* QtSessionWindows::window(const QString& name) const {
    const auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second.data();
}

QLabel* QtSessionWindows::make_window(const QString& name, bool resizable) {
    // An existing window keeps the resizable choice it was made with.
    if (QLabel* existing = window(name)) return existing;
    auto* label = new QLabel();
    label->setWindowTitle(name);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("background:#000"));
    label->setProperty(kResizableProperty, resizable);
    label->setScaledContents(resizable);
    label->setAttribute(Qt::WA_DeleteOnClose);
    // Only the main window's close ends the application.
    label->setAttribute(Qt::WA_QuitOnClose, false);
    label->installEventFilter(this);
    label->resize(320, 240);
    label->show();
    windows_[name] = label;
    return label;
}

void QtSessionWindows::present(const QString& name) {
    QImage image;
    {
        std::lock_guard lock(mutex_);
        Pending& p = pending_[name];
        image = std::move(p.image);
        p.image = QImage();
        p.scheduled = false;
    }
    // An empty slot means close_all() cleared it after this call was queued; returning here keeps
    // the window from coming back.
    if (image.isNull()) return;
    QLabel* label = window(name);
    if (!label) label = make_window(name, false);
    if (!label->property(kResizableProperty).toBool()) label->setFixedSize(image.size());
    label->setPixmap(QPixmap::fromImage(image));
}

void QtSessionWindows::close_all() {
    for (auto& [name, label] : windows_) {
        // The pointer is null when the user has closed the window, since closing deletes the
        // label.
        if (label) {
            label->removeEventFilter(this);
            delete label.data();
        }
    }
    windows_.clear();
    std::lock_guard lock(mutex_);
    pending_.clear();
}

bool QtSessionWindows::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        for (const auto& [name, label] : windows_) {
            if (label.data() != watched) continue;
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) {
                key_ = kEscKey;
            } else if (!key->text().isEmpty()) {
                // Keys without text, such as the arrows, leave the stored key as it was; a newer
                // key with text replaces an unread one.
                key_ = static_cast<int>(key->text().at(0).unicode());
            }
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace app
