// GoogleTest checks over tables of a form's widgets, for the forms' tests.
// Each row is checked on its own (SCOPED_TRACE names it), so one wrong row
// does not hide the others.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QSize>
#include <QWidget>

#include <initializer_list>
#include <string>
#include <utility>
#include <ostream>
#include <vector>

#include "tests/gui/form_harness.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < l.size(); ++i) *os << (i ? ", \"" : "\"") << l[i].toStdString() << '"';
    *os << ']';
}
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }
inline void PrintTo(const QColor& c, std::ostream* os) { *os << gui_test::hex(c).toStdString(); }
inline void PrintTo(const QMargins& m, std::ostream* os) {
    *os << m.left() << ',' << m.top() << ',' << m.right() << ',' << m.bottom();
}
QT_END_NAMESPACE

namespace gui_test {

inline void PrintTo(const CssRule& r, std::ostream* os) { *os << describe({r}).toStdString(); }

// Runs `check(row, object)` for each row whose object (a T named row.name)
// is found under `root`; a missing one is a failure naming it.
template <class T, class Row, class Check>
void check_rows(const QObject* root, std::initializer_list<Row> rows, Check check) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* found = qobject_cast<T*>(find_object(root, QString::fromUtf8(row.name)));
        if (!found) {
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " named " << row.name;
            continue;
        }
        check(row, found);
    }
}

// A widget or layout of the form: its member (nullptr to skip that part of
// the check), object name, Qt class and the object name of its parent.
struct ObjectRow {
    const QObject* member;
    const char* name;
    const char* qt_class;
    const char* parent;
};

// Each row's object exists exactly once under `root`, is the member, has
// that class and that parent.
inline void expect_objects(const QObject* root, std::initializer_list<ObjectRow> rows) {
    check_rows<QObject>(root, rows, [](const ObjectRow& row, QObject* found) {
        if (row.member) {
            EXPECT_EQ(found, row.member);
        }
        EXPECT_STREQ(found->metaObject()->className(), row.qt_class);
        EXPECT_EQ(found->parent() ? found->parent()->objectName() : QString("(none)"), QString::fromUtf8(row.parent));
    });
}

// A layout and its items in order (see layout_items).
struct LayoutRow {
    const char* name;
    QStringList items;
};

inline void expect_layouts(const QObject* root, std::initializer_list<LayoutRow> rows) {
    check_rows<QLayout>(root, rows,
                        [](const LayoutRow& row, QLayout* layout) { EXPECT_EQ(layout_items(layout), row.items); });
}

// The text a widget shows (a label's or a button's "text" property).
struct TextRow {
    const char* name;
    QString text;
};

inline void expect_texts(const QObject* root, std::initializer_list<TextRow> rows) {
    check_rows<QWidget>(root, rows,
                        [](const TextRow& row, QWidget* w) { EXPECT_EQ(w->property("text").toString(), row.text); });
}

// A widget's minimum and maximum size.
struct SizeRow {
    const char* name;
    QSize minimum;
    QSize maximum;
};

inline void expect_size_limits(const QObject* root, std::initializer_list<SizeRow> rows) {
    check_rows<QWidget>(root, rows, [](const SizeRow& row, QWidget* w) {
        EXPECT_EQ(w->minimumSize(), row.minimum);
        EXPECT_EQ(w->maximumSize(), row.maximum);
    });
}

// A widget's own style sheet, rule by rule.
struct SheetRow {
    const char* name;
    std::vector<CssRule> rules;
};

inline void expect_sheets(const QObject* root, std::initializer_list<SheetRow> rows) {
    check_rows<QWidget>(root, rows, [](const SheetRow& row, QWidget* w) {
        const std::vector<CssRule> rules = css_rules(w->styleSheet());
        EXPECT_EQ(rules, row.rules) << describe(rules).toStdString();
    });
}

// A layout's contents margins (left, top, right, bottom) and, unless -1,
// its spacing.
struct MarginRow {
    const char* name;
    QMargins margins;
    int spacing = -1;
};

inline void expect_margins(const QObject* root, std::initializer_list<MarginRow> rows) {
    check_rows<QLayout>(root, rows, [](const MarginRow& row, QLayout* layout) {
        EXPECT_EQ(layout->contentsMargins(), row.margins);
        if (row.spacing >= 0) {
            EXPECT_EQ(layout->spacing(), row.spacing);
        }
    });
}

// A spacer member of the form: the item at `index` of `layout`.
struct SpacerRow {
    const QSpacerItem* member;
    const QLayout* layout;
    int index;
};

inline void expect_spacers(std::initializer_list<SpacerRow> rows) {
    for (const SpacerRow& row : rows) {
        SCOPED_TRACE(row.layout->objectName().toStdString() + " item " + std::to_string(row.index));
        ASSERT_NE(row.member, nullptr);
        ASSERT_LT(row.index, row.layout->count());
        EXPECT_EQ(row.layout->itemAt(row.index)->spacerItem(), row.member);
    }
}

// Each widget is managed by that layout.
inline void expect_layout_owners(std::initializer_list<std::pair<const QWidget*, const QLayout*>> rows) {
    for (const auto& [widget, layout] : rows) EXPECT_EQ(widget->layout(), layout) << widget->objectName().toStdString();
}

// setupUi (called with `args`) names an unnamed window `default_name`,
// keeps the name a window already has, and builds the same tree either way.
template <class Form, class... Args>
void expect_window_naming(const char* default_name, const Args&... args) {
    for (const char* given : {"", "ControllerWindow"}) {
        SCOPED_TRACE(*given ? given : "unnamed");
        FormWindow<Form> f;
        f.window->setObjectName(given);
        f.build(args...);
        EXPECT_EQ(f.window->objectName(), QString::fromUtf8(*given ? given : default_name));
        EXPECT_EQ(f.ui.centralwidget->parent(), f.window.get());
        EXPECT_EQ(f.window->centralWidget(), f.ui.centralwidget);
        EXPECT_EQ(f.window->statusBar(), f.ui.statusbar);
    }
}

}  // namespace gui_test
