// Paints a form into a PNG file for a visual check:
//
//   render_form <name> <out.png> [options...]
//   render_form --list
//
// Runs on whatever Qt platform QT_QPA_PLATFORM names (scripts/render_forms.sh
// uses a virtual X display); without one, on the offscreen platform.
#include "tests/gui/render_form.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "tests/gui/form_harness.h"

namespace gui_test {

namespace {

struct Registered {
    std::string options_help;
    FormBuilder build;
};

std::map<std::string, Registered>& registry() {
    static std::map<std::string, Registered> forms;
    return forms;
}

}  // namespace

FormEntry::FormEntry(const char* name, const char* options_help, FormBuilder build) {
    registry()[name] = Registered{options_help, std::move(build)};
}

}  // namespace gui_test

int main(int argc, char** argv) {
    using gui_test::registry;
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, form] : registry()) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc < 3 || !registry().count(argv[1])) {
        std::fprintf(stderr, "usage: render_form <name> <out.png> [options...]\n       render_form --list\nforms:\n");
        for (const auto& [name, form] : registry())
            std::fprintf(stderr, "  %s %s\n", name.c_str(), form.options_help.c_str());
        return 2;
    }
    gui_test::application();
    QStringList options;
    for (int i = 3; i < argc; ++i) options << QString::fromLocal8Bit(argv[i]);
    try {
        std::unique_ptr<QMainWindow> window = registry().at(argv[1]).build(options);
        const QImage image = gui_test::render(window.get());
        if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
            std::fprintf(stderr, "render_form: cannot write %s\n", argv[2]);
            return 1;
        }
        std::printf("%s: %dx%d on %s\n", argv[2], image.width(), image.height(),
                    qPrintable(QGuiApplication::platformName()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_form: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
