// What the forms share: the lookup of the shipped images and the errors a
// form reports when it is asked for something it cannot do.
#pragma once

#include <functional>
#include <stdexcept>

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace gui {

// Style sheets that several forms set alike.
namespace sheets {

// Page sheet of the small card windows (sign-in, password reset): teal
// page, white rounded card, transparent labels and the inputs with their
// focus border. A form may append rules of its own.
extern const char* const kCardPage;
// One-line sheets of those windows: an input with its focus border, a red
// error line, and the teal and grey pill buttons.
extern const char* const kCardInput;
extern const char* const kErrorLine;
extern const char* const kTealPill;
extern const char* const kGreyPill;
// A filled button that cannot be pressed: grey, with light grey text. It
// comes last in a button's sheet, so that it wins over the hover and
// pressed colours.
extern const char* const kDisabledPill;

}  // namespace sheets

// Sheet of a filled pill button (white 10pt text) in its normal, hovered
// and pressed colours, and grey while disabled.
QString pill_button_sheet(const char* normal, const char* hover, const char* pressed);

// A credentials record lacks a key that a form reads.
struct MissingCredential : std::out_of_range {
    explicit MissingCredential(const QString& key);
    QString key;
};

// A form method needs a widget that setupUi has not built (retranslateUi
// before setupUi, or with credentials of another role than setupUi had).
struct MissingWidget : std::logic_error {
    explicit MissingWidget(const char* member);
};

// Path of a shipped resource ("gui/4.png"), exactly as settings::get_bundled_path
// gives it; the forms hand it to Qt without checking that the file exists.
QString bundled_path(const QString& relative);

// Replaces the forms' resource lookup for as long as it lives (tests and
// tools); the lookup before it comes back afterwards.
using PathLookup = std::function<QString(const QString& relative)>;
class ScopedPathLookup {
public:
    explicit ScopedPathLookup(PathLookup lookup);
    ~ScopedPathLookup();
    ScopedPathLookup(const ScopedPathLookup&) = delete;
    ScopedPathLookup& operator=(const ScopedPathLookup&) = delete;

private:
    PathLookup previous_;
};

// The value stored under `key`; MissingCredential when there is none.
const QVariant& credential(const QVariantMap& record, const QString& key);

// `widget`, or MissingWidget naming `member` when setupUi has not built it.
template <class Widget>
Widget* built(Widget* widget, const char* member) {
    if (!widget) throw MissingWidget(member);
    return widget;
}

}  // namespace gui
