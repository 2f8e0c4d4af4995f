// The client manager form: widget tree, the client table's set-up and
// behaviour, sizes, style sheets (and which of their rules win), texts and
// what the window looks like when painted.
#include <gtest/gtest.h>

#include <QDir>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <stdexcept>

#include "gui/clients_form.h"
#include "tests/gui/form_checks.h"

using gui_test::CssRule;
using gui_test::FakeResources;

namespace {

using ClientsForm = gui_test::FormWindow<Ui_ClientManagerWindow>;

// The title holds an em dash, so it is decoded from UTF-8 explicitly.
const QString kTitle = QString::fromUtf8("Corvane \u2014 Client Manager");
const QStringList kHeaders = {"Client Name", "Email", "Delete User"};
// Qt's own upper limit for a widget's width and height. A maximum size with this value means that
// no limit was set.
constexpr int kMax = 16777215;

QStringList header_texts(const QTableWidget* table) {
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column) {
        // A column without a header item gives a null pointer here. It is listed as "(none)", so a
        // missing item shows up in the comparison instead of crashing the test.
        const QTableWidgetItem* item = table->horizontalHeaderItem(column);
        texts << (item ? item->text() : QStringLiteral("(none)"));
    }
    return texts;
}

// Rows as a controller fills them: name, e-mail address and a delete button
// without a sheet of its own.
void add_clients(QTableWidget* table, int rows) {
    // The rows have to exist before the cells are filled, because the table ignores an item set
    // outside its range. It takes ownership of the items and the buttons. Column 2 gets a widget
    // but no item, so a full row has two items.
    table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("Client %1").arg(row)));
        table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("c%1@example.org").arg(row)));
        table->setCellWidget(row, 2, new QPushButton(QStringLiteral("Delete")));
    }
}

}  // namespace

class SlotWindow : public QMainWindow {
    Q_OBJECT
public:
    int adds = 0;
    int closes = 0;
public slots:
    void on_addClientPushButton_clicked() { ++adds; }
    void on_returnPushButton_clicked() { ++closes; }
};

TEST(ClientsForm, BuildsTheWidgetTreeWithEveryObjectNamedAndParented) {
    FakeResources resources;
    ClientsForm f;
    f.build();
    const Ui_ClientManagerWindow& ui = f.ui;
    QMainWindow* w = f.window.get();

    // An entry gives the pointer kept in the form, the expected object name, the class and the
    // name of the parent. Layouts are listed with the widget they are installed on, and the pages
    // with their frame, so a wrongly parented widget is found here.
    gui_test::expect_objects(w, {
        {ui.centralwidget, "centralwidget", "QWidget", "ClientManagerWindow"},
        {ui.rootLayout, "rootLayout", "QVBoxLayout", "centralwidget"},
        {ui.card, "card", "QFrame", "centralwidget"},
        {ui.cardCol, "cardCol", "QVBoxLayout", "card"},
        {ui.headerRow, "headerRow", "QFrame", "card"},
        {ui.headerLayout, "headerLayout", "QHBoxLayout", "headerRow"},
        {ui.logoLabel, "logoLabel", "QLabel", "headerRow"},
        {ui.tableHeaderLabel, "tableHeaderLabel", "QLabel", "headerRow"},
        {ui.returnPushButton, "returnPushButton", "QPushButton", "headerRow"},
        {ui.addUserRow, "addUserRow", "QFrame", "card"},
        {ui.bottomLayout, "bottomLayout", "QHBoxLayout", "addUserRow"},
        {ui.clientNameLineEdit, "clientNameLineEdit", "QLineEdit", "addUserRow"},
        {ui.clientEmailLineEdit, "clientEmailLineEdit", "QLineEdit", "addUserRow"},
        {ui.addClientPushButton, "addClientPushButton", "QPushButton", "addUserRow"},
        {ui.licenseTableWidget, "licenseTableWidget", "QTableWidget", "card"},
        {ui.footerRow, "footerRow", "QFrame", "card"},
        {ui.footerLayout, "footerLayout", "QHBoxLayout", "footerRow"},
        {ui.licenseCountLabel, "licenseCountLabel", "QLabel", "footerRow"},
        {ui.statusbar, "statusbar", "QStatusBar", "ClientManagerWindow"},
    });
    // The items have to stand in exactly this order. Spacers have no object name, so they are
    // described by their size hint and their horizontal and vertical policy.
    gui_test::expect_layouts(w, {
        {"rootLayout", {"card"}},
        {"cardCol", {"headerRow", "addUserRow", "spacer(20x10, Minimum, Fixed)", "licenseTableWidget", "footerRow"}},
        {"headerLayout",
         {"logoLabel", "spacer(10x20, Fixed, Minimum)", "tableHeaderLabel", "spacer(40x20, Expanding, Minimum)",
          "returnPushButton"}},
        {"bottomLayout",
         {"spacer(40x20, Expanding, Minimum)", "clientNameLineEdit", "clientEmailLineEdit", "addClientPushButton",
          "spacer(40x20, Fixed, Minimum)"}},
        {"footerLayout", {"licenseCountLabel"}},
    });
    // Ties the form's spacer pointers to their places, counted from 0. In the header the logo is
    // 0, the fixed gap 1, the title 2 and the stretching gap 3. Several spacers look alike in the
    // list above, so the pointers need this check of their own.
    gui_test::expect_spacers({
        {ui.horizontalSpacer, ui.headerLayout, 1}, {ui.spHeader, ui.headerLayout, 3}, {ui.spHeader_2, ui.bottomLayout, 0},
        {ui.spHeader_3, ui.bottomLayout, 4},       {ui.verticalSpacer, ui.cardCol, 2},
    });
    // A layout can be a child of a widget and still not manage it. This checks that the widgets
    // really use these layouts.
    gui_test::expect_layout_owners({{ui.centralwidget, ui.rootLayout}, {ui.card, ui.cardCol},
                                    {ui.headerRow, ui.headerLayout}, {ui.addUserRow, ui.bottomLayout},
                                    {ui.footerRow, ui.footerLayout}});
}

TEST(ClientsForm, KeepsAnExistingWindowNameAndNamesAnUnnamedOne) {
    gui_test::expect_window_naming<Ui_ClientManagerWindow>("ClientManagerWindow");
}

TEST(ClientsForm, TableIsSetUpForWholeRowSingleSelectionWithoutEditing) {
    FakeResources resources;
    ClientsForm f;
    f.build();
    QTableWidget* table = f.ui.licenseTableWidget;
    EXPECT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(header_texts(table), kHeaders);
    EXPECT_FALSE(table->showGrid());
    EXPECT_TRUE(table->alternatingRowColors());
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(table->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(table->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(table->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(table->horizontalHeader()->defaultSectionSize(), 300);
    EXPECT_FALSE(table->horizontalHeader()->stretchLastSection());
    EXPECT_TRUE(table->verticalHeader()->isHidden());
    // With sorting on, a row could move while its cells are being filled, and add_clients would
    // put the name and the address into different rows.
    EXPECT_FALSE(table->isSortingEnabled());

    // Filled and on screen: every column 300 wide, a click selects the
    // whole row and only one row, and no way of editing opens an editor.
    add_clients(table, 3);
    // Painting first gives the table its final geometry, which the widths, the visibility and the
    // click positions below depend on.
    gui_test::render(f.window.get());
    for (int column = 0; column < 3; ++column) EXPECT_EQ(table->columnWidth(column), 300);
    EXPECT_FALSE(table->verticalHeader()->isVisible());
    // The view handles mouse events in its viewport, so they are sent there and positioned in its
    // coordinates. The type of the first event makes it a press or a double click. In the release
    // event the held buttons are already empty.
    auto click = [&](int row, int column, QEvent::Type type) {
        const QPointF at = QRectF(table->visualItemRect(table->item(row, column))).center();
        const QPointF global = table->viewport()->mapToGlobal(at);
        QMouseEvent press(type, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(table->viewport(), &press);
        QCoreApplication::sendEvent(table->viewport(), &release);
    };
    // Two clicks in different rows, the second in another column. With single selection the second
    // one has to replace the first.
    click(1, 0, QEvent::MouseButtonPress);
    click(2, 1, QEvent::MouseButtonPress);
    // selectedRows lists a row only when all its columns are selected, so one entry proves both
    // that the row is whole and that row 1 was let go.
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 2);
    EXPECT_EQ(table->selectedItems().size(), 2);  // the two cells with items of row 2

    // Tries the usual ways into an editor: a double click, F2, typing a character and Return. The
    // X key carries its text, since typing into a cell depends on it.
    click(2, 1, QEvent::MouseButtonDblClick);
    for (const int key : {int(Qt::Key_F2), int(Qt::Key_X), int(Qt::Key_Return)}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_X ? QStringLiteral("x") : QString());
        QCoreApplication::sendEvent(table, &press);
    }
    // Lets events that are still queued run, so that an editor opened with a delay would be found
    // as well.
    QCoreApplication::processEvents();
    // The editor for a text cell would be a line edit somewhere below the table, and the search
    // covers nested children too.
    EXPECT_TRUE(table->findChildren<QLineEdit*>().isEmpty());
    EXPECT_EQ(table->item(2, 1)->text(), "c2@example.org");
}

TEST(ClientsForm, SizesMarginsAndSpacers) {
    FakeResources resources;
    ClientsForm f;
    f.build();
    const Ui_ClientManagerWindow& ui = f.ui;
    QMainWindow* w = f.window.get();
    EXPECT_EQ(w->size(), QSize(1000, 640));
    // The form sets a starting size and no limits, so the user can resize the window freely.
    EXPECT_EQ(w->minimumSize(), QSize(0, 0));
    EXPECT_EQ(w->maximumSize(), QSize(kMax, kMax));
    // An entry gives the minimum and then the maximum. A minimum of 0 by 0 and a maximum of kMax
    // are Qt's defaults, so those entries check that the form leaves the widget unrestricted.
    gui_test::expect_size_limits(w, {
        {"logoLabel", QSize(0, 0), QSize(45, 45)},
        {"returnPushButton", QSize(120, 36), QSize(kMax, kMax)},
        {"clientNameLineEdit", QSize(300, 36), QSize(kMax, kMax)},
        {"clientEmailLineEdit", QSize(300, 36), QSize(kMax, kMax)},
        {"addClientPushButton", QSize(160, 36), QSize(kMax, kMax)},
        {"licenseCountLabel", QSize(0, 40), QSize(kMax, kMax)},
        {"licenseTableWidget", QSize(0, 0), QSize(kMax, kMax)},
        {"tableHeaderLabel", QSize(0, 0), QSize(kMax, kMax)},
    });
    // The margins stand in the order left, top, right, bottom.
    gui_test::expect_margins(w, {
        {"rootLayout", QMargins(24, 24, 24, 24)},
        {"cardCol", QMargins(24, 24, 24, 24)},
        {"headerLayout", QMargins(0, 0, 0, 12)},
        {"bottomLayout", QMargins(0, 12, 0, 0)},
        {"footerLayout", QMargins(0, 0, 0, 12)},
    });
    // AlignTrailing has the same value as AlignRight in Qt, so this is simply right-aligned and
    // vertically centred.
    EXPECT_EQ(ui.licenseCountLabel->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    EXPECT_TRUE(ui.logoLabel->hasScaledContents());
    EXPECT_FALSE(ui.logoLabel->autoFillBackground());
    for (QFrame* frame : {ui.card, ui.headerRow, ui.addUserRow, ui.footerRow})
        EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << frame->objectName().toStdString();

    // On screen, also after the user enlarges the window: the fixed gaps
    // keep their hints, the logo stays within 45 by 45, the count label
    // sits at the right.
    for (const QSize size : {QSize(1000, 640), QSize(1400, 900)}) {
        SCOPED_TRACE(size.width());
        w->resize(size);
        gui_test::render(w);
        // A window whose content needs more room would grow past the requested size. The add row
        // needs 300 + 300 + 160 for its widgets and 40 for the fixed gap, and the two sets of
        // margins add 96: 896 of the 1000 pixels before the spacing between widgets.
        EXPECT_EQ(w->size(), size);
        EXPECT_EQ(ui.horizontalSpacer->geometry().width(), 10);
        EXPECT_EQ(ui.spHeader_3->geometry().width(), 40);
        EXPECT_EQ(ui.verticalSpacer->geometry().height(), 10);
        EXPECT_LE(ui.logoLabel->width(), 45);
        EXPECT_LE(ui.logoLabel->height(), 45);
        // QRect's right() is the last pixel inside the rectangle, one less than left plus width. A
        // button that touches the right edge of its row therefore ends at the row's width minus 1.
        EXPECT_EQ(ui.returnPushButton->geometry().right(), ui.headerRow->width() - 1);
        EXPECT_EQ(ui.spHeader_3->geometry().right(), ui.addUserRow->width() - 1);
        EXPECT_GE(ui.licenseCountLabel->height(), 40);
        for (QWidget* child : w->findChildren<QWidget*>()) {
            // Qt adds helper widgets of its own, without a name or with one that starts with qt_,
            // and some of them may be hidden. The check is limited to the form's named widgets.
            if (child->objectName().isEmpty() || child->objectName().startsWith("qt_")) continue;
            EXPECT_TRUE(child->isVisible()) << child->objectName().toStdString();
            EXPECT_TRUE(child->isEnabled()) << child->objectName().toStdString();
        }
    }
}

TEST(ClientsForm, StyleSheets) {
    FakeResources resources;
    ClientsForm f;
    f.build();
    const Ui_ClientManagerWindow& ui = f.ui;
    const QString input =
        "QLineEdit{padding:8px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
        "font: 10pt \"Arial Rounded MT\";}QLineEdit:focus{border:1px solid #60A5FA;}";
    // These sheets are compared as plain text, so spaces, line breaks and the order of properties
    // count. The empty string for the footer row means that it has no sheet of its own.
    const struct {
        QWidget* widget;
        QString sheet;
    } exact[] = {
        {ui.tableHeaderLabel, "QLabel{color:#111827;font: 14pt \"Arial Rounded MT\";}"},
        {ui.returnPushButton,
         "QPushButton{background:#6B7280;color:white;border:none;border-radius:18px;padding:8px 18px;"
         "font: 10pt \"Arial Rounded MT\";text-align: center;} QPushButton:hover{background:#4B5563;}"},
        {ui.clientNameLineEdit, input},
        {ui.clientEmailLineEdit, input},
        {ui.addClientPushButton,
         "QPushButton{background:#1AA3BB;color:black;border:none;border-radius:18px;padding:8px 18px;"
         "font: 10pt \"Arial Rounded MT\";text-align: center;} QPushButton:hover{background:#0F8FA3;}\n"
         "QPushButton:disabled {\n  background:#E5E7EB;\n  color:#9CA3AF;\n}"},
        {ui.footerRow, ""},
    };
    for (const auto& e : exact) EXPECT_EQ(e.widget->styleSheet(), e.sheet) << e.widget->objectName().toStdString();

    // A set consists of four rules in a fixed order, and the disabled colours are the same in all
    // sets. The order matters: a pressed button is normally under the mouse too, so the pressed
    // rule has to come after the hover rule to win.
    auto button_rules = [](const char* normal, const char* hover, const char* pressed) {
        return std::vector<CssRule>{
            {"QPushButton",
             {QString("background:") + normal, "color:white", "border:none", "border-radius:18px", "padding:8px 18px",
              "font: 10pt \"Arial Rounded MT\""}},
            {"QPushButton:hover", {QString("background:") + hover}},
            {"QPushButton:pressed", {QString("background:") + pressed}},
            {"QPushButton:disabled", {"background:#E5E7EB", "color:#9CA3AF"}}};
    };
    // The page's rules in the order of its sheet. The selectors of the two text rules for QLabel
    // are equal, so the later one, grey and 9pt, decides for labels that have no sheet of their
    // own.
    std::vector<CssRule> central = {{"#centralwidget", {"background:#1AA3BB"}},
                                    {"#card", {"background:white", "border-radius:16px"}},
                                    {"QLabel", {"background-color: transparent"}},
                                    {"QLabel", {"color:#374151", "font: 10pt \"Arial Rounded MT\""}},
                                    {"QLabel", {"color:#6B7280", "font:9pt \"Arial Rounded MT\""}}};
    // The green, amber and red sets use the same selectors. Placed last, the red set decides for
    // plain buttons. Together with the five rules above they make 17, and swapping two sets would
    // change the colour of the delete buttons.
    for (const auto& set : {button_rules("#22C55E", "#16A34A", "#15803D"), button_rules("#F59E0B", "#D97706", "#B45309"),
                            button_rules("#EF4444", "#DC2626", "#B91C1C")})
        central.insert(central.end(), set.begin(), set.end());
    const QString font10 = "font: 10pt \"Arial Rounded MT\"";
    // The longer sheets are compared rule by rule and declaration by declaration, in the order
    // given.
    gui_test::expect_sheets(f.window.get(), {
        {"centralwidget", central},
        {"logoLabel", {{"QLabel", {"background-color: transparent"}}}},
        {"licenseCountLabel",
         {{"QLabel",
           {"background-color: #1AA3BB", "border-radius: 8px", "padding: 6px 10px", "color: #111827", font10}}}},
        {"licenseTableWidget",
         {{"QTableWidget",
           {"background: #FFFFFF", "border: 1px solid #E5E7EB", "border-radius: 8px", "gridline-color: #F3F4F6",
            "alternate-background-color: #F9FAFB", "selection-background-color: #DBEAFE", "selection-color: #111827",
            font10, "color: #111827", "outline: 0"}},
          {"QTableWidget::viewport", {"background: #FFFFFF", "border: 1px solid #E5E7EB", "border-radius: 8px"}},
          {"QTableWidget::item", {"padding: 8px"}},
          {"QTableWidget::item:selected", {"background: #DBEAFE", "color: #111827"}},
          {"QTableWidget QHeaderView::section",
           {"background: #F3F4F6", "color: #374151", "padding: 8px 10px", "border: none",
            "border-bottom: 1px solid #E5E7EB", font10}},
          {"QTableWidget QHeaderView::section:first", {"border-top-left-radius: 8px"}},
          {"QTableWidget QHeaderView::section:last", {"border-top-right-radius: 8px"}},
          {"QTableWidget QTableCornerButton::section",
           {"background: #F3F4F6", "border: none", "border-bottom: 1px solid #E5E7EB"}}}},
    });
    // The list's type is spelled out because its elements are pointers to different widget
    // classes, from which the compiler could not deduce a common one.
    for (QWidget* plain : std::initializer_list<QWidget*>{f.window.get(), ui.card, ui.headerRow, ui.addUserRow, ui.statusbar})
        EXPECT_TRUE(plain->styleSheet().isEmpty()) << plain->objectName().toStdString();
}

TEST(ClientsForm, TextsHeadersAndTitle) {
    ClientsForm f;  // the shipped logo
    f.build();
    const Ui_ClientManagerWindow& ui = f.ui;
    EXPECT_EQ(f.window->windowTitle(), kTitle);
    // Checks the title's constant itself against the three UTF-8 bytes of the em dash. The other
    // title checks compare with the constant and would not notice if it had been decoded wrongly.
    EXPECT_EQ(kTitle.toUtf8(), QByteArray("Corvane \xE2\x80\x94 Client Manager"));
    gui_test::expect_texts(f.window.get(), {
        {"logoLabel", ""},
        {"tableHeaderLabel", "Client Manager"},
        {"returnPushButton", "Close"},
        {"addClientPushButton", "Add User +"},
        {"licenseCountLabel", "You have X licenses remaining"},
        {"clientNameLineEdit", ""},
        {"clientEmailLineEdit", ""},
    });
    EXPECT_EQ(ui.clientNameLineEdit->placeholderText(), "Client Name");
    EXPECT_EQ(ui.clientEmailLineEdit->placeholderText(), "Email Address");
    EXPECT_EQ(header_texts(ui.licenseTableWidget), kHeaders);

    // A second call sets the fixed texts again and keeps the logo picture
    // and the rows a controller added.
    ASSERT_FALSE(ui.logoLabel->pixmap().isNull());
    add_clients(ui.licenseTableWidget, 2);
    // A count filled in by a controller is among the texts that the second call resets. After a
    // change of language the controller has to set the number again.
    ui.licenseCountLabel->setText("You have 3 licenses remaining");
    ui.licenseTableWidget->horizontalHeaderItem(2)->setText("Remove");
    f.window->setWindowTitle("Clients");
    f.ui.retranslateUi(f.window.get());
    EXPECT_EQ(f.window->windowTitle(), kTitle);
    EXPECT_EQ(ui.licenseCountLabel->text(), "You have X licenses remaining");
    EXPECT_EQ(header_texts(ui.licenseTableWidget), kHeaders);
    EXPECT_FALSE(ui.logoLabel->pixmap().isNull());
    EXPECT_EQ(ui.licenseTableWidget->rowCount(), 2);
    EXPECT_EQ(ui.licenseTableWidget->item(1, 0)->text(), "Client 1");
}

TEST(ClientsForm, TextsGoThroughTheTranslatorButTheLogosEmptyOne) {
    FakeResources resources;
    ClientsForm f;
    // The window gets a name other than the form's before the build. The texts must still be found
    // under the form's own context, so a controller may name its window as it likes without losing
    // the translations.
    f.window->setObjectName("ClientsController");
    // The translator has to exist before the build, because the build itself sets the texts. It
    // puts brackets around what it translates, so a text that bypassed it stands out.
    gui_test::MarkingTranslator translator("ClientManagerWindow");
    f.build();
    EXPECT_EQ(f.window->windowTitle(), "[" + kTitle + "]");
    gui_test::expect_texts(f.window.get(), {
        {"logoLabel", ""},
        {"tableHeaderLabel", "[Client Manager]"},
        {"licenseCountLabel", "[You have X licenses remaining]"},
    });
    EXPECT_EQ(f.ui.clientNameLineEdit->placeholderText(), "[Client Name]");
    EXPECT_EQ(header_texts(f.ui.licenseTableWidget), (QStringList{"[Client Name]", "[Email]", "[Delete User]"}));
    // One entry serves the placeholder and the column header.
    EXPECT_EQ(translator.asked("Client Name"), 2);
    EXPECT_EQ(translator.asked(""), 0);
}

TEST(ClientsForm, RetranslateStopsAtTheFirstTextItCannotSet) {
    {
        ClientsForm f;
        // A form whose widgets were not created has nothing to write the first label text to. The
        // title is set before that point, on the window that was passed in, so it is in place even
        // though the call throws.
        Ui_ClientManagerWindow unbuilt;
        EXPECT_THROW(unbuilt.retranslateUi(f.window.get()), gui::MissingWidget);
        EXPECT_EQ(f.window->windowTitle(), kTitle);
    }
    // A controller took the middle header item away: column 0 is set, the
    // call stops at column 1 and the count label keeps its text.
    FakeResources resources;
    ClientsForm f;
    f.build();
    QTableWidget* table = f.ui.licenseTableWidget;
    table->horizontalHeaderItem(0)->setText("x");
    // Taking the item out hands it over to the caller, who has to delete it. After that the table
    // returns null for column 1.
    delete table->takeHorizontalHeaderItem(1);
    f.ui.licenseCountLabel->setText("x");
    EXPECT_THROW(f.ui.retranslateUi(f.window.get()), gui::MissingWidget);
    // The call is not undone when it fails. Texts before the missing one are new, those after it
    // are old, so a caller that catches the exception has a half-translated window.
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Client Name");
    EXPECT_EQ(f.ui.licenseCountLabel->text(), "x");
}

TEST(ClientsForm, LooksUpTheLogoOnceAndCarriesOnWithoutIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeResources resources(dir.path());  // no images there
    ClientsForm f;
    f.build();
    // The picture is asked for by its relative path and exactly once, even when nothing is found.
    EXPECT_EQ(resources.calls(), QStringList{"gui/logo_icon2.png"});
    // A missing file leaves the label empty and is no error. The headers belong to a later step of
    // the build, so they show that it went on.
    EXPECT_TRUE(f.ui.logoLabel->pixmap().isNull());
    EXPECT_EQ(header_texts(f.ui.licenseTableWidget), kHeaders);
}

TEST(ClientsForm, AFailingLogoLookupEndsTheBuildThere) {
    FakeResources resources;
    resources.fail_on("gui/logo_icon2.png");
    ClientsForm f;
    EXPECT_THROW(f.build(), std::runtime_error);
    // The state after the exception shows the order of the build. The label is created, named,
    // limited in size and styled before the lookup, and is put into its layout afterwards. The
    // remaining widgets, the central widget and the texts come later still. Pointers to widgets
    // not yet created are null, so code that handles a failed build has to check them.
    const Ui_ClientManagerWindow& ui = f.ui;
    ASSERT_NE(ui.logoLabel, nullptr);
    EXPECT_EQ(ui.logoLabel->objectName(), "logoLabel");
    EXPECT_EQ(ui.logoLabel->maximumSize(), QSize(45, 45));
    EXPECT_FALSE(ui.logoLabel->styleSheet().isEmpty());
    EXPECT_EQ(ui.headerLayout->indexOf(ui.logoLabel), -1);
    EXPECT_EQ(ui.headerLayout->count(), 0);
    EXPECT_EQ(ui.tableHeaderLabel, nullptr);
    EXPECT_EQ(ui.licenseTableWidget, nullptr);
    EXPECT_NE(f.window->centralWidget(), ui.centralwidget);
    EXPECT_TRUE(f.window->windowTitle().isEmpty());
}

TEST(ClientsForm, ShippedLogoLoadsAndIsScaledIntoItsBox) {
    QImageReader reader(gui::bundled_path("gui/logo_icon2.png"));
    EXPECT_EQ(reader.format(), "png");
    EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeResources resources(dir.path());
    // Saving does not create folders, so the folder has to be there first. The picture in turn has
    // to be in place before the build looks for it.
    ASSERT_TRUE(QDir(dir.path()).mkpath("gui"));
    // One colour throughout and far from square, so that the way it is fitted into the label can
    // be seen in the painted pixels.
    QImage big(300, 120, QImage::Format_RGB32);
    big.fill(QColor(200, 30, 160));
    ASSERT_TRUE(big.save(resources.path("gui/logo_icon2.png"), "PNG"));
    ClientsForm f;
    f.build();
    const QImage image = gui_test::render(f.window.get());
    const QRect logo = gui_test::rect_in(f.window.get(), f.ui.logoLabel);
    EXPECT_LE(logo.width(), 45);
    // All pixels of the label must have the picture's colour, within 2. In a label of 45 by 45
    // that is 2025 pixels. A picture scaled in proportion would cover just 45 by 18 of them and
    // leave a strip of the card visible, so the picture has to be stretched in both directions.
    EXPECT_EQ(gui_test::count_near(image, logo, big.pixelColor(0, 0), 2), logo.width() * logo.height());
}

TEST(ClientsForm, ConnectsTheWindowsSlotsByName) {
    FakeResources resources;
    gui_test::FormWindow<Ui_ClientManagerWindow, SlotWindow> f;
    f.build();
    // click() runs the connected slots before it returns, so no event loop is needed. Exact counts
    // also catch a double connection: two clicks would then give 4.
    f.ui.addClientPushButton->click();
    f.ui.addClientPushButton->click();
    f.ui.returnPushButton->click();
    EXPECT_EQ(f.window->adds, 2);
    EXPECT_EQ(f.window->closes, 1);
}

// Which rule wins: a widget's own sheet over the page's, and among the
// page's equal rules the last one. Buttons and labels a controller adds
// without a sheet of their own take the page's last rules; the status bar
// lies outside the page.
TEST(ClientsForm, PaintsWhatTheWinningRulesSay) {
    FakeResources resources;
    ClientsForm f;
    f.build();
    const Ui_ClientManagerWindow& ui = f.ui;
    QWidget* w = f.window.get();
    QTableWidget* table = ui.licenseTableWidget;
    add_clients(table, 3);
    auto* note = new QLabel("Pending");  // a label cell without a sheet
    // The address item would be painted beneath the label, and its text would mix with the
    // label's. Removing it hands it over to the caller, hence the delete.
    delete table->takeItem(0, 1);
    table->setCellWidget(0, 1, note);
    auto* status_button = new QPushButton("Status");
    ui.statusbar->addWidget(status_button);
    // Row 2 is selected so that rows 0 and 1 still show the plain and the alternate background.
    table->selectRow(2);
    QImage image = gui_test::render(w);

    // A point 12 pixels from the left edge at half height. It lies clear of the rounded corners
    // and, on the buttons, left of the text, whose padding alone is 18 pixels.
    auto inside = [&](QWidget* widget) {
        const QRect r = gui_test::rect_in(w, widget);
        return QPoint(r.left() + 12, r.center().y());
    };
    auto cell = [&](int row, int column) {  // right end of a cell, clear of its text
        // The rectangle of a cell is given in the viewport's coordinates, so it is mapped from the
        // viewport and not from the table, whose header would shift it.
        const QRect r = table->visualRect(table->model()->index(row, column));
        return table->viewport()->mapTo(w, QPoint(r.right() - 10, r.center().y()));
    };
    auto* delete_button = qobject_cast<QPushButton*>(table->cellWidget(1, 2));
    ASSERT_NE(delete_button, nullptr);
    // The points are chosen to lie on bare background. (8, 8) is within the page's margin of 24.
    // The card's point is 20 from its left edge, inside the margin of 24, and 30 down, past the
    // corner radius of 16. The header's point at 290 is near the right end of a section 300 wide.
    const struct {
        const char* surface;
        QPoint at;
        QColor colour;
    } samples[] = {
        {"teal page", QPoint(8, 8), QColor("#1AA3BB")},
        {"white card", gui_test::rect_in(w, ui.card).topLeft() + QPoint(20, 30), QColor("#FFFFFF")},
        {"grey close button, own sheet", inside(ui.returnPushButton), QColor("#6B7280")},
        {"teal add button, own sheet", inside(ui.addClientPushButton), QColor("#1AA3BB")},
        {"teal count label, own sheet", inside(ui.licenseCountLabel), QColor("#1AA3BB")},
        {"red delete button, last page rule", inside(delete_button), QColor("#EF4444")},
        {"first row white", cell(0, 0), QColor("#FFFFFF")},
        {"second row alternate", cell(1, 0), QColor("#F9FAFB")},
        {"selected row", cell(2, 0), QColor("#DBEAFE")},
        {"header section", table->horizontalHeader()->mapTo(w, QPoint(290, 10)), QColor("#F3F4F6")},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.surface);
        EXPECT_LE(gui_test::colour_distance(image.pixelColor(s.at), s.colour), 2)
            << gui_test::hex(image.pixelColor(s.at)).toStdString() << " at " << s.at.x() << "," << s.at.y();
    }
    // The page's rules must not reach the status bar. The distance has to be large, so that no
    // shade near the red of the delete buttons passes.
    EXPECT_GT(gui_test::colour_distance(image.pixelColor(inside(status_button)), QColor("#EF4444")), 40);

    // Texts: the title's own colour and size, 9pt grey for a plain label
    // (the last QLabel rule), black on the add button.
    const struct {
        QWidget* widget;
        QColor text;
        int point_size;
    } texts[] = {
        {ui.tableHeaderLabel, QColor("#111827"), 14},
        {note, QColor("#6B7280"), 9},
        {ui.licenseCountLabel, QColor("#111827"), 10},
        {ui.addClientPushButton, QColor("#000000"), 10},
    };
    for (const auto& t : texts) {
        // The added label has no object name, so its text identifies it in a failure message.
        SCOPED_TRACE(t.widget->objectName().isEmpty() ? t.widget->property("text").toString().toStdString()
                                                      : t.widget->objectName().toStdString());
        EXPECT_EQ(t.widget->font().family(), "Arial Rounded MT");
        EXPECT_EQ(t.widget->font().pointSize(), t.point_size);
        // Smoothing blends the edges of the letters with the background, so the darkest pixel
        // comes nearest to the true text colour. Even that may be blended in thin letters, hence
        // the wide tolerance of 40.
        const QColor darkest = gui_test::darkest_in(image, gui_test::rect_in(w, t.widget));
        EXPECT_LE(gui_test::colour_distance(darkest, t.text), 40) << gui_test::hex(darkest).toStdString();
    }
    EXPECT_NE(status_button->font().family(), "Arial Rounded MT");

    // Under the mouse and pressed.
    const struct {
        QPushButton* button;
        bool pressed;
        QColor colour;
    } states[] = {
        {delete_button, false, QColor("#DC2626")},
        {delete_button, true, QColor("#B91C1C")},
        {ui.returnPushButton, false, QColor("#4B5563")},
        {ui.addClientPushButton, false, QColor("#0F8FA3")},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.colour.name().toStdString());
        // Sets the pressed look without a mouse press, so no click is triggered. It is taken back
        // right after painting, because the delete button and the window are used again for the
        // next states.
        s.button->setDown(s.pressed);
        image = gui_test::render_hovered(w, s.button);
        s.button->setDown(false);
        EXPECT_LE(gui_test::colour_distance(image.pixelColor(inside(s.button)), s.colour), 2)
            << gui_test::hex(image.pixelColor(inside(s.button))).toStdString();
    }
}

#include "clients_form_test.moc"
