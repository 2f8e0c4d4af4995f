// Helpers for the tests and tools of the forms: an application on Qt's
// offscreen platform, a form built into a main window, widgets found by
// object name, layouts and style sheets in a comparable form, the window
// painted into an image, and a stand-in for the resource lookup.
//
// Nothing here depends on GoogleTest (see form_checks.h for the checks).
#pragma once

#include <QApplication>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSpacerItem>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>
#include <utility>
#include <vector>

#include "gui/form_support.h"

namespace gui_test {

// The process's application object, made on first use. Unless
// QT_QPA_PLATFORM is set, Qt's offscreen platform is used, so no display is
// needed.
QApplication& application();

// A form built into a main window. The window owns every widget the form
// creates; the form object only refers to them. `Window` may be a
// QMainWindow subclass with slots named for automatic connection.
template <class Form, class Window = QMainWindow>
struct FormWindow {
    FormWindow() : window((application(), std::make_unique<Window>())) {}

    // Calls ui.setupUi(window, args...); whatever it throws passes through
    // and the window keeps what was built.
    template <class... Args>
    FormWindow& build(Args&&... args) {
        ui.setupUi(window.get(), std::forward<Args>(args)...);
        return *this;
    }

    std::unique_ptr<Window> window;
    Form ui;
};

// The descendant of `root` with that object name, or nullptr. Throws
// std::logic_error when more than one carries the name.
QObject* find_object(const QObject* root, const QString& name);

template <class T = QWidget>
T* find(const QObject* root, const QString& name) {
    return qobject_cast<T*>(find_object(root, name));
}

// How a layout's items read, in order: a widget or a nested layout by its
// object name, a spacer as "spacer(WxH, HorizontalPolicy, VerticalPolicy)".
QStringList layout_items(const QLayout* layout);
QString describe(const QSpacerItem* spacer);

// One rule of a style sheet. Declarations are trimmed, white space between
// declarations and rules is dropped. A sheet of bare declarations (no
// braces) gives one rule with an empty selector.
struct CssRule {
    QString selector;
    QStringList declarations;
    bool operator==(const CssRule&) const = default;
};
std::vector<CssRule> css_rules(const QString& sheet);
QString describe(const std::vector<CssRule>& rules);

// Shows the window (on the offscreen platform nothing reaches a screen),
// lets layouts and style sheets settle and paints it into an image of the
// window's size.
QImage render(QWidget* window);

// Paints the window with the pointer resting on the middle of `widget`, so
// that its ":hover" rules apply, then moves the pointer to the window's
// top-left corner (over no control).
QImage render_hovered(QWidget* window, QWidget* widget);

// Where `widget` lies in `window`'s coordinates.
QRect rect_in(const QWidget* window, const QWidget* widget);

// Colours: "#RRGGBB" of a pixel; largest channel difference of two colours.
QString hex(const QColor& colour);
int colour_distance(const QColor& a, const QColor& b);
// The pixel of `area` with the lowest sum of channels (text on a light
// background: the colour of the glyphs' cores).
QColor darkest_in(const QImage& image, const QRect& area);
// How many pixels of `area` are within `tolerance` of `colour`.
int count_near(const QImage& image, const QRect& area, const QColor& colour, int tolerance);

// A translator installed while it lives: marks every text of one context
// as "[text]", leaves other contexts untranslated and counts how often each
// source text of its context is asked for.
class MarkingTranslator : public QTranslator {
public:
    explicit MarkingTranslator(const char* context);
    ~MarkingTranslator() override;
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override;
    bool isEmpty() const override { return false; }
    int asked(const QString& source) const { return asked_.value(source); }

private:
    QByteArray context_;
    mutable QHash<QString, int> asked_;
};

// Stands in for the application's resource lookup while it lives: answers
// root + separator + the relative path with its slashes turned into the
// separator, and records every call in order.
class FakeResources {
public:
    explicit FakeResources(QString root = QStringLiteral("/res"), QChar separator = QLatin1Char('/'));

    // The answer for `relative`.
    QString path(const QString& relative) const;
    const QStringList& calls() const { return calls_; }
    // A lookup of `relative` throws std::runtime_error from now on.
    void fail_on(const QString& relative) { failing_ = relative; }

private:
    QString root_;
    QChar separator_;
    QString failing_;
    QStringList calls_;
    gui::ScopedPathLookup scope_;
};

}  // namespace gui_test
