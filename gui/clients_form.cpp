/*
 * Builds the client manager window: a card holding a header row, a row for adding a client, a
 * three-column table and a footer with a licence count. setupUi() creates the widgets, stores them
 * in members and leaves their wording to retranslateUi(), which it calls once they all exist.
 * Parents and layouts own what is created, so nothing is deleted here. The code handles no clicks
 * and fills no rows; it offers named widgets for other code to use.
 */
#include "gui/clients_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QSize>
#include <QtGui/QPixmap>
#include <QtWidgets/QSizePolicy>
#include <QtWidgets/QTableWidgetItem>

#include "gui/form_support.h"

namespace {

// Shared by the name and email fields. The focus rule changes the border's colour but not its 1px
// width, so the text does not shift when a field gains focus.
const char *const kInputSheet =
    "QLineEdit{padding:8px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
    "font: 10pt \"Arial Rounded MT\";}QLineEdit:focus{border:1px solid #60A5FA;}";

// The first argument is the translation context and must match the one in the translation files.
// Without a matching entry, Qt returns the source text itself.
QString translated(const char *source)
{
    return QCoreApplication::translate("ClientManagerWindow", source, nullptr);
}

} // namespace

// Meant to run once per window: a second call would build another set of widgets and point the
// members at it.
void Ui_ClientManagerWindow::setupUi(QMainWindow *ClientManagerWindow)
{
    // A name the caller has already given the window is kept.
    if (ClientManagerWindow->objectName().isEmpty())
        ClientManagerWindow->setObjectName("ClientManagerWindow");
    ClientManagerWindow->resize(1000, 640);
    centralwidget = new QWidget(ClientManagerWindow);
    // Object names are more than labels: the sheet below selects #centralwidget and #card by them,
    // and connectSlotsByName() finds widgets by them. The sheet reaches all descendants. Its
    // QLabel rules have equal weight, so the later one wins, giving #6B7280 at 9pt to labels
    // without a sheet of their own.
    centralwidget->setObjectName("centralwidget");
    // The three push-button colour sets are alternatives; the last one (red)
    // is what a button without a sheet of its own shows, such as a delete
    // button a controller puts into a table cell.
    centralwidget->setStyleSheet(QString::fromUtf8(
        "#centralwidget {\n"
        "  background:#1AA3BB;\n"
        "}\n"
        "#card {\n"
        "  background:white;\n"
        "  border-radius:16px;\n"
        "}\n"
        "QLabel {\n"
        "  background-color: transparent;\n"
        "}\n"
        "QLabel {\n"
        "  color:#374151;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "}\n"
        "QLabel {\n"
        "  color:#6B7280;\n"
        "  font:9pt \"Arial Rounded MT\";\n"
        "}\n")
        + gui::pill_button_sheet("#22C55E", "#16A34A", "#15803D") + QLatin1Char('\n')
        + gui::pill_button_sheet("#F59E0B", "#D97706", "#B45309") + QLatin1Char('\n')
        + gui::pill_button_sheet("#EF4444", "#DC2626", "#B91C1C"));
    rootLayout = new QVBoxLayout(centralwidget);
    rootLayout->setObjectName("rootLayout");
    // This margin is what leaves the window's coloured background visible round the white card.
    rootLayout->setContentsMargins(24, 24, 24, 24);
    card = new QFrame(centralwidget);
    card->setObjectName("card");
    card->setFrameShape(QFrame::NoFrame);
    cardCol = new QVBoxLayout(card);
    cardCol->setObjectName("cardCol");
    cardCol->setContentsMargins(24, 24, 24, 24);
    headerRow = new QFrame(card);
    headerRow->setObjectName("headerRow");
    headerRow->setFrameShape(QFrame::NoFrame);
    headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setObjectName("headerLayout");
    // Margins run left, top, right, bottom, so just the 12 pixels below the header are set.
    headerLayout->setContentsMargins(0, 0, 0, 12);
    logoLabel = new QLabel(headerRow);
    logoLabel->setObjectName("logoLabel");
    logoLabel->setMaximumSize(QSize(45, 45));
    logoLabel->setAutoFillBackground(false);
    logoLabel->setStyleSheet(QString::fromUtf8(
        "QLabel {\n"
        "  background-color: transparent;\n"
        "}"));
    // A file that cannot be loaded gives a null pixmap: the logo stays blank and no error is
    // raised.
    logoLabel->setPixmap(QPixmap(gui::bundled_path(QString::fromUtf8("gui/logo_icon2.png"))));
    // The picture is stretched to the label's size, at most 45 by 45, without keeping its
    // proportions.
    logoLabel->setScaledContents(true);

    headerLayout->addWidget(logoLabel);

    horizontalSpacer = new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);

    headerLayout->addItem(horizontalSpacer);

    tableHeaderLabel = new QLabel(headerRow);
    tableHeaderLabel->setObjectName("tableHeaderLabel");
    tableHeaderLabel->setStyleSheet(QString::fromUtf8("QLabel{color:#111827;font: 14pt \"Arial Rounded MT\";}"));

    headerLayout->addWidget(tableHeaderLabel);

    // Takes up the spare width, which pushes the close button to the right edge.
    spHeader = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    headerLayout->addItem(spHeader);

    returnPushButton = new QPushButton(headerRow);
    returnPushButton->setObjectName("returnPushButton");
    // The radius of 18 in the sheet is half this height of 36, which makes the ends full half
    // circles. Change the two together.
    returnPushButton->setMinimumSize(QSize(120, 36));
    returnPushButton->setStyleSheet(QString::fromUtf8(
        "QPushButton{background:#6B7280;color:white;border:none;border-radius:18px;padding:8px 18px;"
        "font: 10pt \"Arial Rounded MT\";text-align: center;} QPushButton:hover{background:#4B5563;}"));

    headerLayout->addWidget(returnPushButton);


    // cardCol stacks its items in the order they are added, so the order of these calls is the
    // order on screen from top to bottom.
    cardCol->addWidget(headerRow);

    addUserRow = new QFrame(card);
    addUserRow->setObjectName("addUserRow");
    addUserRow->setFrameShape(QFrame::NoFrame);
    bottomLayout = new QHBoxLayout(addUserRow);
    bottomLayout->setObjectName("bottomLayout");
    bottomLayout->setContentsMargins(0, 12, 0, 0);
    // The expanding spacer pushes the fields and button to the right, while the fixed one at the
    // row's end keeps 40 pixels free after the button.
    spHeader_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    bottomLayout->addItem(spHeader_2);

    clientNameLineEdit = new QLineEdit(addUserRow);
    clientNameLineEdit->setObjectName("clientNameLineEdit");
    // The row's minimum widths add up to 300 + 300 + 160 + 40 = 800 before layout spacing. At the
    // starting width of 1000, the margins of the window and the card (4 x 24) leave 904.
    clientNameLineEdit->setMinimumSize(QSize(300, 36));
    clientNameLineEdit->setStyleSheet(QString::fromUtf8(kInputSheet));

    bottomLayout->addWidget(clientNameLineEdit);

    clientEmailLineEdit = new QLineEdit(addUserRow);
    clientEmailLineEdit->setObjectName("clientEmailLineEdit");
    clientEmailLineEdit->setMinimumSize(QSize(300, 36));
    clientEmailLineEdit->setStyleSheet(QString::fromUtf8(kInputSheet));

    bottomLayout->addWidget(clientEmailLineEdit);

    addClientPushButton = new QPushButton(addUserRow);
    addClientPushButton->setObjectName("addClientPushButton");
    addClientPushButton->setMinimumSize(QSize(160, 36));
    // QLatin1String reads the shared constant byte by byte as Latin-1, so it should stay plain
    // ASCII. The newline before it separates it from the button's own rules.
    addClientPushButton->setStyleSheet(QString::fromUtf8(
        "QPushButton{background:#1AA3BB;color:black;border:none;border-radius:18px;padding:8px 18px;"
        "font: 10pt \"Arial Rounded MT\";text-align: center;} QPushButton:hover{background:#0F8FA3;}\n")
        + QLatin1String(gui::sheets::kDisabledPill));

    bottomLayout->addWidget(addClientPushButton);

    spHeader_3 = new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);

    bottomLayout->addItem(spHeader_3);


    cardCol->addWidget(addUserRow);

    verticalSpacer = new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);

    cardCol->addItem(verticalSpacer);

    licenseTableWidget = new QTableWidget(card);
    // The columns must exist before the header items are set: Qt ignores an item for a column out
    // of range, and retranslateUi() would then find no item to write to.
    if (licenseTableWidget->columnCount() < 3)
        licenseTableWidget->setColumnCount(3);
    // The table takes ownership of each header item. They stay blank until retranslateUi() gives
    // them text.
    QTableWidgetItem *__qtablewidgetitem = new QTableWidgetItem();
    licenseTableWidget->setHorizontalHeaderItem(0, __qtablewidgetitem);
    QTableWidgetItem *__qtablewidgetitem1 = new QTableWidgetItem();
    licenseTableWidget->setHorizontalHeaderItem(1, __qtablewidgetitem1);
    QTableWidgetItem *__qtablewidgetitem2 = new QTableWidgetItem();
    licenseTableWidget->setHorizontalHeaderItem(2, __qtablewidgetitem2);
    licenseTableWidget->setObjectName("licenseTableWidget");
    // The alternate background shows only because setAlternatingRowColors() is switched on below.
    // The outline of 0 removes the focus frame round the current cell.
    licenseTableWidget->setStyleSheet(QString::fromUtf8(
        "QTableWidget {\n"
        "  background: #FFFFFF;\n"
        "  border: 1px solid #E5E7EB;\n"
        "  border-radius: 8px;\n"
        "  gridline-color: #F3F4F6;\n"
        "  alternate-background-color: #F9FAFB;\n"
        "  selection-background-color: #DBEAFE;\n"
        "  selection-color: #111827;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "  color: #111827;\n"
        "  outline: 0;\n"
        "}\n"
        "QTableWidget::viewport {\n"
        "  background: #FFFFFF;\n"
        "  border: 1px solid #E5E7EB;\n"
        "  border-radius: 8px;\n"
        "}\n"
        "QTableWidget::item {\n"
        "  padding: 8px;\n"
        "}\n"
        "QTableWidget::item:selected {\n"
        "  background: #DBEAFE;\n"
        "  color: #111827;\n"
        "}\n"
        "QTableWidget QHeaderView::section {\n"
        "  background: #F3F4F6;\n"
        "  color: #374151;\n"
        "  padding: 8px 10px;\n"
        "  border: none;\n"
        "  border-bottom: 1px solid #E5E7EB;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "}\n"
        "QTableWidget QHeaderView::section:first {\n"
        "  border-top-left-radius: 8px;\n"
        "}\n"
        "QTableWidget QHeaderView::section:last {\n"
        "  border-top-right-radius: 8px;\n"
        "}\n"
        "QTableWidget QTableCornerButton::section {\n"
        "  background: #F3F4F6;\n"
        "  border: none;\n"
        "  border-bottom: 1px solid #E5E7EB;\n"
        "}"));
    licenseTableWidget->setFrameShape(QFrame::NoFrame);
    // Blocks editing by the user only; code can still set the cells.
    licenseTableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    licenseTableWidget->setAlternatingRowColors(true);
    // Together with row selection, this means at most one client is selected, whichever of its
    // cells is clicked.
    licenseTableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    licenseTableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    licenseTableWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    licenseTableWidget->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    licenseTableWidget->setShowGrid(false);
    licenseTableWidget->setRowCount(0);
    // The same count as above, so the header items survive. A smaller one would delete the last of
    // them, which retranslateUi() still expects.
    licenseTableWidget->setColumnCount(3);
    // Three columns of 300 make 900, just within the 904 pixels inside the card at the starting
    // size; the hidden row header takes no width.
    licenseTableWidget->horizontalHeader()->setDefaultSectionSize(300);
    licenseTableWidget->verticalHeader()->setVisible(false);

    cardCol->addWidget(licenseTableWidget);

    footerRow = new QFrame(card);
    footerRow->setObjectName("footerRow");
    footerRow->setStyleSheet(QString::fromUtf8(""));
    footerRow->setFrameShape(QFrame::NoFrame);
    footerLayout = new QHBoxLayout(footerRow);
    footerLayout->setObjectName("footerLayout");
    footerLayout->setContentsMargins(0, 0, 0, 12);
    licenseCountLabel = new QLabel(footerRow);
    licenseCountLabel->setObjectName("licenseCountLabel");
    licenseCountLabel->setMinimumSize(QSize(0, 40));
    licenseCountLabel->setStyleSheet(QString::fromUtf8(
        "QLabel {\n"
        "  background-color: #1AA3BB;\n"
        "  border-radius: 8px;\n"
        "  padding: 6px 10px;\n"
        "  color: #111827;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "}"));
    // AlignTrailing is the same flag as AlignRight in Qt, so the text sits on the right and moves
    // to the left in a right-to-left layout.
    licenseCountLabel->setAlignment(Qt::AlignRight|Qt::AlignTrailing|Qt::AlignVCenter);

    footerLayout->addWidget(licenseCountLabel);


    cardCol->addWidget(footerRow);


    rootLayout->addWidget(card);

    ClientManagerWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(ClientManagerWindow);
    statusbar->setObjectName("statusbar");
    ClientManagerWindow->setStatusBar(statusbar);

    // Has to follow the creation of every widget, since it writes through the members and the
    // table's header items.
    retranslateUi(ClientManagerWindow);

    // Connects slots of the window named on_<object name>_<signal>, such as
    // on_addClientPushButton_clicked(), to the child of that name. It looks at the children
    // present now, so widgets added later are not connected, and renaming an object breaks its
    // link.
    QMetaObject::connectSlotsByName(ClientManagerWindow);
} // setupUi

// Can be called again after a language change, as it only replaces text. That also puts the count
// label back to its starting wording, so the caller must write the real count again afterwards.
void Ui_ClientManagerWindow::retranslateUi(QMainWindow *ClientManagerWindow)
{
    using gui::built;
    // The English text is also the lookup key: rewording it here loses the existing translations
    // until they are updated to match.
    ClientManagerWindow->setWindowTitle(translated("Corvane \342\200\224 Client Manager"));
    built(logoLabel, "logoLabel")->setText(QString());
    built(tableHeaderLabel, "tableHeaderLabel")->setText(translated("Client Manager"));
    built(returnPushButton, "returnPushButton")->setText(translated("Close"));
    built(clientNameLineEdit, "clientNameLineEdit")->setPlaceholderText(translated("Client Name"));
    built(clientEmailLineEdit, "clientEmailLineEdit")->setPlaceholderText(translated("Email Address"));
    built(addClientPushButton, "addClientPushButton")->setText(translated("Add User +"));
    QTableWidget *table = built(licenseTableWidget, "licenseTableWidget");
    // horizontalHeaderItem() returns null for a column without an item, so these indices must
    // match those filled in setupUi().
    built(table->horizontalHeaderItem(0), "header item of column 0")->setText(translated("Client Name"));
    built(table->horizontalHeaderItem(1), "header item of column 1")->setText(translated("Email"));
    built(table->horizontalHeaderItem(2), "header item of column 2")->setText(translated("Delete User"));
    // The X is literal text; the number has to come from the code that uses the form.
    built(licenseCountLabel, "licenseCountLabel")->setText(translated("You have X licenses remaining"));
} // retranslateUi
