/*
 * Holds what the forms share: style sheet texts, the way from a relative resource name to a path,
 * and the errors for absent credentials and widgets. A path request runs from bundled_path through
 * the function object in current_lookup, which starts out as settings::get_bundled_path and is
 * replaced while a ScopedPathLookup lives. That function object is the one piece of mutable state
 * here, and the whole process shares it.
 */
#include "gui/form_support.h"

#include <utility>

#include "settings/bundled_path.h"

namespace gui {

namespace {

QString application_lookup(const QString& relative) {
    return QString::fromStdString(settings::get_bundled_path(relative.toStdString()));
}

// Returned by reference so that ScopedPathLookup can exchange the function in place; as a local
// static it is set up at the first call.
PathLookup& current_lookup() {
    static PathLookup lookup = application_lookup;
    return lookup;
}

}  // namespace

namespace sheets {

const char* const kCardPage =
    "#centralwidget {\n"
    "  background:#1AA3BB;\n"
    "}\n"
    "#card {\n"
    "  background:#FFFFFF;\n"
    "  border-radius:16px;\n"
    "}\n"
    "QLabel {\n"
    "  background-color: transparent;\n"
    "}\n"
    "QLineEdit {\n"
    "  padding: 10px 12px;\n"
    "  border: 1px solid #D1D5DB;\n"
    "  border-radius: 8px;\n"
    "  background: white;\n"
    "  color: #111827;\n"
    "  font: 10pt \"Arial Rounded MT\";\n"
    "}\n"
    "QLineEdit:focus {\n"
    "  border: 1px solid #60A5FA;\n"
    "}";
const char* const kCardInput =
    "QLineEdit{padding:10px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
    "font: 10pt \"Arial Rounded MT\";}QLineEdit:focus{border:1px solid #60A5FA;}";
const char* const kErrorLine = "QLabel { color: #B91C1C; font: 9pt \"Arial Rounded MT\"; }";
const char* const kTealPill =
    "QPushButton{background:#1AA3BB;color:white;border:none;border-radius:21px;padding:10px 16px;"
    "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#0F8FA3;}";
const char* const kGreyPill =
    "QPushButton{background:#6B7280;color:white;border:none;border-radius:21px;padding:10px 16px;"
    "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#4B5563;}";

const char* const kDisabledPill =
    "QPushButton:disabled {\n"
    "  background:#E5E7EB;\n"
    "  color:#9CA3AF;\n"
    "}";

}  // namespace sheets

// The colours replace %1 to %3, so "#22C55E" passed as normal gives "background:#22C55E;". The
// disabled rule is appended afterwards and must stay last, because among equally specific rules
// the later one wins.
QString pill_button_sheet(const char* normal, const char* hover, const char* pressed) {
    return QString::fromUtf8(
        "QPushButton {\n"
        "  background:%1;\n"
        "  color:white;\n"
        "  border:none;\n"
        "  border-radius:18px;\n"
        "  padding:8px 18px;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "}\n"
        "QPushButton:hover {\n"
        "  background:%2;\n"
        "}\n"
        "QPushButton:pressed {\n"
        "  background:%3;\n"
        "}\n").arg(QLatin1String(normal), QLatin1String(hover), QLatin1String(pressed))
        + QLatin1String(sheets::kDisabledPill);
}

MissingCredential::MissingCredential(const QString& key)
    : std::out_of_range("credentials have no '" + key.toStdString() + "'"), key(key) {}

MissingWidget::MissingWidget(const char* member)
    : std::logic_error(std::string("the form has no ") + member + "; setupUi did not build it") {}

QString bundled_path(const QString& relative) { return current_lookup()(relative); }

// Nested overrides must end in the reverse order of their creation, since each destructor puts
// back the function its own constructor took out.
ScopedPathLookup::ScopedPathLookup(PathLookup lookup)
    : previous_(std::exchange(current_lookup(), std::move(lookup))) {}

ScopedPathLookup::~ScopedPathLookup() { current_lookup() = std::move(previous_); }

// The reference points into the record, so it must not outlive the record or a change to it. A key
// stored with an invalid QVariant still counts as present.
const QVariant& credential(const QVariantMap& record, const QString& key) {
    auto it = record.constFind(key);
    if (it == record.constEnd()) throw MissingCredential(key);
    return it.value();
}

}  // namespace gui
