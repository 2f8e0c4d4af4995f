#include "gui/form_support.h"

#include <utility>

#include "app/bundled_path.h"

namespace gui {

namespace {

QString application_lookup(const QString& relative) {
    return QString::fromStdString(app::get_bundled_path(relative.toStdString()));
}

PathLookup& current_lookup() {
    static PathLookup lookup = application_lookup;
    return lookup;
}

}  // namespace

MissingCredential::MissingCredential(const QString& key)
    : std::out_of_range("credentials have no '" + key.toStdString() + "'"), key(key) {}

MissingWidget::MissingWidget(const char* member)
    : std::logic_error(std::string("the form has no ") + member + "; setupUi did not build it") {}

QString bundled_path(const QString& relative) { return current_lookup()(relative); }

ScopedPathLookup::ScopedPathLookup(PathLookup lookup)
    : previous_(std::exchange(current_lookup(), std::move(lookup))) {}

ScopedPathLookup::~ScopedPathLookup() { current_lookup() = std::move(previous_); }

const QVariant& credential(const QVariantMap& record, const QString& key) {
    auto it = record.constFind(key);
    if (it == record.constEnd()) throw MissingCredential(key);
    return it.value();
}

}  // namespace gui
