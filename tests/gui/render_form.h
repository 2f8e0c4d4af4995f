// Forms that render_form can paint. Each form adds itself from its own
// source file with a static FormEntry:
//
//   static const gui_test::FormEntry entry("main", "[role]", [](const QStringList& options) { ... });
//
// The function builds the form into a new window and returns the window.
#pragma once

#include <QMainWindow>
#include <QStringList>

#include <functional>
#include <memory>

namespace gui_test {

using FormBuilder = std::function<std::unique_ptr<QMainWindow>(const QStringList& options)>;

struct FormEntry {
    FormEntry(const char* name, const char* options_help, FormBuilder build);
};

}  // namespace gui_test
