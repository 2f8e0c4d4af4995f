// The main window for render_form: "main [role]" (role "clinician" unless
// given, so the Manage Clients entry shows).
#include "gui/main_form.h"
#include "tests/gui/render_form.h"

namespace {

const gui_test::FormEntry entry("main", "[role]", [](const QStringList& options) {
    auto window = std::make_unique<QMainWindow>();
    const QString role = options.value(0, QStringLiteral("clinician"));
    Ui_MainWindow ui;
    ui.setupUi(window.get(), QVariantMap{{QStringLiteral("role"), role}});
    return window;
});

}  // namespace
