// Draws the images that the forms load (logo, navigation icons, combo box
// arrows) and writes them as PNG files into the folder given:
//
//   draw_form_images <folder>
//
// The pictures are kept in gui/ beside the forms; this program is how they
// were made, so that a changed drawing can be written again.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const QColor kInk(0x37, 0x41, 0x51);      // navigation text colour
const QColor kTeal(0x1A, 0xA3, 0xBB);     // page colour
const QColor kDark(0x11, 0x18, 0x27);     // headings
const QColor kMuted(0x6B, 0x72, 0x80);    // secondary text

// QImage leaves new pixels uninitialised, so without the fill the untouched background would be
// noise instead of transparency.
QImage blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void begin(QPainter& p, const QColor& colour, qreal width) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// A pulse trace: flat, one beat, flat.
QPainterPath pulse_trace(const QRectF& r) {
    // y grows downwards, so the peak is measured from top() and the dip from bottom(). In the
    // logo's box (20, 28, 60, 44) the middle is y 50, the peak (44, 34.6), the dip (51.2, 69.8),
    // and the line is level again from x 62.
    QPainterPath path;
    const qreal mid = r.center().y();
    path.moveTo(r.left(), mid);
    path.lineTo(r.left() + r.width() * 0.30, mid);
    path.lineTo(r.left() + r.width() * 0.40, r.top() + r.height() * 0.15);
    path.lineTo(r.left() + r.width() * 0.52, r.bottom() - r.height() * 0.05);
    path.lineTo(r.left() + r.width() * 0.62, mid - r.height() * 0.12);
    path.lineTo(r.left() + r.width() * 0.70, mid);
    path.lineTo(r.right(), mid);
    return path;
}

QImage logo() {
    QImage image = blank(440, 100);
    QPainter p(&image);
    begin(p, Qt::white, 7);
    // With no pen the tile is exactly 84 pixels square, which leaves 8 pixels at the left, top and
    // bottom.
    p.setPen(Qt::NoPen);
    p.setBrush(kTeal);
    p.drawRoundedRect(QRectF(8, 8, 84, 84), 20, 20);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(pulse_trace(QRectF(20, 28, 60, 44)));
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size keeps the lettering independent of the screen's resolution, unlike a point
    // size.
    font.setPixelSize(56);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kDark);
    // The box starts 18 pixels right of the tile and spans the full height, so the text centres on
    // y 50 as the tile does.
    p.drawText(QRectF(110, 0, 330, 100), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Corvane"));
    return image;
}

QImage icon(const std::function<void(QPainter&)>& draw) {
    QImage image = blank(64, 64);
    QPainter p(&image);
    begin(p, kInk, 5);
    draw(p);
    return image;
}

void quick_start(QPainter& p) {  // play sign in a ring
    p.drawEllipse(QRectF(6, 6, 52, 52));
    QPainterPath play;
    play.moveTo(26, 20);
    play.lineTo(45, 32);
    play.lineTo(26, 44);
    play.closeSubpath();
    // Set after the ring is drawn, so only the triangle is filled.
    p.setBrush(kInk);
    p.drawPath(play);
}

void clients(QPainter& p) {  // two people
    p.drawEllipse(QRectF(10, 10, 18, 18));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This arc
    // runs from 20 to 160 degrees, the upper part of the ellipse; its lower part, which would pass
    // the canvas edge at 64, is not drawn.
    p.drawArc(QRectF(2, 34, 34, 40), 20 * 16, 140 * 16);
    p.drawEllipse(QRectF(36, 14, 16, 16));
    p.drawArc(QRectF(30, 36, 30, 36), 20 * 16, 140 * 16);
}

void subscription(QPainter& p) {  // a card
    p.drawRoundedRect(QRectF(6, 14, 52, 36), 6, 6);
    p.drawLine(QPointF(8, 25), QPointF(56, 25));
    p.drawLine(QPointF(14, 40), QPointF(28, 40));
}

void help(QPainter& p) {  // question mark in a ring
    p.drawEllipse(QRectF(6, 6, 52, 52));
    QPainterPath hook;
    hook.moveTo(24, 25);
    hook.cubicTo(24, 15, 41, 15, 41, 25);
    hook.cubicTo(41, 32, 32, 32, 32, 39);
    p.drawPath(hook);
    p.setBrush(kInk);
    // Without the pen the dot keeps its radius of 3.5; a 5 wide outline would make it 6.
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(32, 47), 3.5, 3.5);
}

void log_out(QPainter& p) {  // open door and an arrow leaving it
    QPainterPath door;
    // The path stays open on the right, where the arrow's shaft passes through from x 24 to 56.
    door.moveTo(34, 12);
    door.lineTo(12, 12);
    door.lineTo(12, 52);
    door.lineTo(34, 52);
    p.drawPath(door);
    p.drawLine(QPointF(24, 32), QPointF(56, 32));
    p.drawLine(QPointF(46, 22), QPointF(56, 32));
    p.drawLine(QPointF(46, 42), QPointF(56, 32));
}

QImage chevron(bool down, const QColor& colour) {
    QImage image = blank(32, 32);
    QPainter p(&image);
    begin(p, colour, 4);
    // The two shapes mirror each other about y 16: ends at 12 and tip at 21 pointing down, ends at
    // 20 and tip at 11 pointing up.
    if (down) {
        p.drawLine(QPointF(7, 12), QPointF(16, 21));
        p.drawLine(QPointF(16, 21), QPointF(25, 12));
    } else {
        p.drawLine(QPointF(7, 20), QPointF(16, 11));
        p.drawLine(QPointF(16, 11), QPointF(25, 20));
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_form_images <folder>\n");
        return 2;
    }
    // Must come before the QGuiApplication, which picks its platform plugin when constructed. A
    // value the caller has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // text needs the font database
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.exists()) {
        std::fprintf(stderr, "draw_form_images: no folder %s\n", argv[1]);
        return 1;
    }
    // The whole table is drawn before the first file is written; a failed save then ends the run
    // but leaves the files already written in place.
    const struct {
        const char* file;
        QImage image;
    } images[] = {
        {"pelmora_compound_logo.png", logo()},
        {"4.png", icon(quick_start)},
        {"3.png", icon(clients)},
        {"8.png", icon(subscription)},
        {"1.png", icon(help)},
        {"2.png", icon(log_out)},
        {"6.png", chevron(true, kMuted)},
        {"9.png", chevron(false, kDark)},
    };
    for (const auto& entry : images) {
        const QString path = folder.filePath(QString::fromLatin1(entry.file));
        if (!entry.image.save(path, "PNG")) {
            std::fprintf(stderr, "draw_form_images: cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
