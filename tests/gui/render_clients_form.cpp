// The client manager window for render_form: "clients [rows]" (an empty
// table unless a number of sample rows is given; each sample row gets a
// delete button in its last cell, as a controller adds them).
#include <QPushButton>
#include <QTableWidgetItem>

#include "gui/clients_form.h"
#include "tests/gui/render_form.h"

namespace {

const gui_test::FormEntry entry("clients", "[rows]", [](const QStringList& options) {
    auto window = std::make_unique<QMainWindow>();
    Ui_ClientManagerWindow ui;
    ui.setupUi(window.get());
    const int rows = options.value(0).toInt();
    ui.licenseTableWidget->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const QString n = QString::number(row + 1);
        ui.licenseTableWidget->setItem(row, 0, new QTableWidgetItem(QStringLiteral("Client ") + n));
        ui.licenseTableWidget->setItem(row, 1, new QTableWidgetItem(QStringLiteral("client%1@example.org").arg(n)));
        ui.licenseTableWidget->setCellWidget(row, 2, new QPushButton(QStringLiteral("Delete")));
    }
    return window;
});

}  // namespace
