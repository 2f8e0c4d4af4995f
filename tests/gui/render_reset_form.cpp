// The password reset window for render_form: "reset [a|b]" (the request card
// unless "b" asks for the new-password card, reached by clicking
// "I Have My Reset Code").
#include "gui/reset_form.h"
#include "tests/gui/render_form.h"

namespace {

const gui_test::FormEntry entry("reset", "[a|b]", [](const QStringList& options) {
    auto window = std::make_unique<QMainWindow>();
    Ui_ForgotPasswordWindow ui;
    ui.setupUi(window.get());
    if (options.value(0) == QLatin1String("b")) ui.haveCodePushButton->click();
    return window;
});

}  // namespace
