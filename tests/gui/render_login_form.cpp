// The sign-in window for render_form: "login [a|b]" (the sign-in card unless
// "b" asks for the set-permanent-password card, as a controller switches it).
#include "gui/login_form.h"
#include "tests/gui/render_form.h"

namespace {

const gui_test::FormEntry entry("login", "[a|b]", [](const QStringList& options) {
    auto window = std::make_unique<QMainWindow>();
    Ui_LoginWindow ui;
    ui.setupUi(window.get());
    if (options.value(0) == QLatin1String("b")) {
        ui.stateAFrame->hide();
        ui.stateBFrame->show();
    }
    return window;
});

}  // namespace
