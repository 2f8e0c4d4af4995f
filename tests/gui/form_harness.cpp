/*
 * Builds, inspects and paints the forms' windows, and replaces translation and resource lookup
 * while a helper object lives. A form is laid out in a window, its objects are found by name, and
 * layouts and style sheets are turned into text or plain lists that compare with ==. For colours,
 * a window is first rendered to an RGB32 image, a widget's rectangle is mapped into it, and the
 * pixels there are searched or counted. The application object has to exist before any window is
 * made, and render shows the window that render_hovered then repaints.
 */
#include "tests/gui/form_harness.h"

#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QSizePolicy>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace gui_test {

QApplication& application() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    // The platform plugin is chosen while QApplication is constructed, so the variable has to be
    // set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, hence the
    // static storage.
    static int argc = 1;
    static char name[] = "corvane-gui-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: it has to outlive every window a test leaves behind,
    // and the process ends right after the tests.
    return *new QApplication(argc, argv);
}

namespace {

// Depth first, parents before their children; root itself is not tested. The walk goes on after a
// match so that find_object can tell a unique name from a repeated one.
void collect(const QObject* root, const QString& name, std::vector<QObject*>& found) {
    for (QObject* child : root->children()) {
        if (child->objectName() == name) found.push_back(child);
        collect(child, name, found);
    }
}

QString policy_name(QSizePolicy::Policy policy) {
    return QString::fromLatin1(QMetaEnum::fromType<QSizePolicy::Policy>().valueToKey(policy));
}

}  // namespace

QObject* find_object(const QObject* root, const QString& name) {
    std::vector<QObject*> found;
    collect(root, name, found);
    if (found.size() > 1)
        throw std::logic_error("more than one object is named " + name.toStdString());
    return found.empty() ? nullptr : found.front();
}

QString describe(const QSpacerItem* spacer) {
    const QSize hint = spacer->sizeHint();
    const QSizePolicy policy = spacer->sizePolicy();
    return QStringLiteral("spacer(%1x%2, %3, %4)")
        .arg(hint.width())
        .arg(hint.height())
        .arg(policy_name(policy.horizontalPolicy()), policy_name(policy.verticalPolicy()));
}

// An item of no known kind becomes "?" rather than being dropped, so list positions stay equal to
// layout indexes.
QStringList layout_items(const QLayout* layout) {
    QStringList items;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            items << w->objectName();
        else if (QLayout* l = item->layout())
            items << l->objectName();
        else if (QSpacerItem* s = item->spacerItem())
            items << describe(s);
        else
            items << QStringLiteral("?");
    }
    return items;
}

std::vector<CssRule> css_rules(const QString& sheet) {
    auto declarations = [](const QString& body) {
        QStringList out;
        for (const QString& part : body.split(QLatin1Char(';'))) {
            const QString d = part.trimmed();
            if (!d.isEmpty()) out << d;
        }
        return out;
    };
    std::vector<CssRule> rules;
    // Without a brace the whole text is one declaration list: "color: red; margin: 0" gives an
    // empty selector with two declarations. A blank sheet gives no rules at all.
    if (!sheet.contains(QLatin1Char('{'))) {
        if (!sheet.trimmed().isEmpty()) rules.push_back({QString(), declarations(sheet)});
        return rules;
    }
    qsizetype pos = 0;
    while (true) {
        const qsizetype open = sheet.indexOf(QLatin1Char('{'), pos);
        if (open < 0) break;
        const qsizetype close = sheet.indexOf(QLatin1Char('}'), open);
        if (close < 0) throw std::invalid_argument("unclosed rule in style sheet");
        // The selector is all text since the previous closing brace, with runs of white space
        // collapsed. "QLabel { color: red; }" yields selector "QLabel" and the single declaration
        // "color: red", since the empty part after the semicolon is dropped.
        rules.push_back({sheet.mid(pos, open - pos).simplified(), declarations(sheet.mid(open + 1, close - open - 1))});
        pos = close + 1;
    }
    if (!sheet.mid(pos).trimmed().isEmpty()) throw std::invalid_argument("text after the last rule");
    return rules;
}

QString describe(const std::vector<CssRule>& rules) {
    QStringList out;
    for (const CssRule& r : rules) out << r.selector + QStringLiteral(" { ") + r.declarations.join(QStringLiteral("; ")) + QStringLiteral(" }");
    return out.join(QLatin1Char('\n'));
}

QImage render(QWidget* window) {
    window->show();
    QElapsedTimer timer;
    timer.start();
    // Wait (boundedly) for the platform to expose the window, then let
    // pending layout and polish events run.
    while (window->windowHandle() && !window->windowHandle()->isExposed() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QImage render_hovered(QWidget* window, QWidget* widget) {
    QCursor::setPos(widget->mapToGlobal(widget->rect().center()));
    // The pointer move reaches the widget as events, which must be handled before the grab for the
    // hover style to show.
    QCoreApplication::processEvents();
    QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCursor::setPos(window->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::processEvents();
    return image;
}

QRect rect_in(const QWidget* window, const QWidget* widget) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

QString hex(const QColor& colour) { return colour.name(QColor::HexRgb).toUpper(); }

// Alpha is ignored. For (10, 20, 30) and (12, 15, 30) the differences are 2, 5 and 0, so the
// result is 5.
int colour_distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

QColor darkest_in(const QImage& image, const QRect& area) {
    // Clipping keeps pixelColor inside the image. QRect's bottom and right are inclusive, hence
    // the <= in the loops; with no overlap they do not run and an invalid QColor is returned.
    const QRect r = area.intersected(image.rect());
    QColor best;
    // 1024 exceeds the largest possible sum, 3 * 255 = 765, so even a white pixel replaces the
    // start value. On a tie the first pixel in row order stays.
    int best_sum = 4 * 256;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int sum = c.red() + c.green() + c.blue();
            if (sum < best_sum) {
                best_sum = sum;
                best = c;
            }
        }
    return best;
}

int count_near(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
    const QRect r = area.intersected(image.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (colour_distance(image.pixelColor(x, y), colour) <= tolerance) ++n;
    return n;
}

MarkingTranslator::MarkingTranslator(const char* context) : context_(context) {
    QCoreApplication::installTranslator(this);
}

MarkingTranslator::~MarkingTranslator() { QCoreApplication::removeTranslator(this); }

QString MarkingTranslator::translate(const char* context, const char* source, const char*, int) const {
    // A null string tells Qt that this translator has no entry, so it tries the next one and
    // finally the source text.
    if (context_ != context) return {};
    const QString text = QString::fromUtf8(source);
    ++asked_[text];
    return QStringLiteral("[%1]").arg(text);
}

FakeResources::FakeResources(QString root, QChar separator)
    : root_(std::move(root)),
      separator_(separator),
      scope_([this](const QString& relative) {
          // Recorded before the failure test, so a lookup that throws is still listed in calls().
          // The lambda holds this, so the object must stay at its address; scope_ is declared last
          // and is therefore destroyed before the members the lambda uses.
          calls_ << relative;
          if (!failing_.isEmpty() && relative == failing_)
              throw std::runtime_error("no resource " + relative.toStdString());
          return path(relative);
      }) {}

QString FakeResources::path(const QString& relative) const {
    QString tail = relative;
    tail.replace(QLatin1Char('/'), separator_);
    // Only the relative part is converted; root_ is used as given. With root "/res" and separator
    // ':', "img/a.png" becomes "/res:img:a.png".
    return root_ + separator_ + tail;
}

}  // namespace gui_test
