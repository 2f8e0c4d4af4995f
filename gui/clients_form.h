// The client manager window: a teal page holding a white card with a
// header row (logo, title, close button), a row for adding a client (name,
// e-mail address, add button), the client table ("Client Name", "Email",
// "Delete User") and the licence count at the foot.
//
// A controller creates a QMainWindow, calls setupUi with it and then fills
// the table, reads the inputs and handles the buttons through the members
// below or by object name. The count label's text is a fixed label text;
// the form computes nothing. Slots of the window named
// on_<objectName>_<signal> are connected by setupUi.
#pragma once

#include <QtCore/QVariant>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE

class Ui_ClientManagerWindow
{
public:
    // Page and card.
    QWidget *centralwidget = nullptr;
    QVBoxLayout *rootLayout = nullptr;
    QFrame *card = nullptr;
    QVBoxLayout *cardCol = nullptr;
    // Header row.
    QFrame *headerRow = nullptr;
    QHBoxLayout *headerLayout = nullptr;
    QLabel *logoLabel = nullptr;
    QSpacerItem *horizontalSpacer = nullptr;
    QLabel *tableHeaderLabel = nullptr;
    QSpacerItem *spHeader = nullptr;
    QPushButton *returnPushButton = nullptr;
    // Adding a client.
    QFrame *addUserRow = nullptr;
    QHBoxLayout *bottomLayout = nullptr;
    QSpacerItem *spHeader_2 = nullptr;
    QLineEdit *clientNameLineEdit = nullptr;
    QLineEdit *clientEmailLineEdit = nullptr;
    QPushButton *addClientPushButton = nullptr;
    QSpacerItem *spHeader_3 = nullptr;
    QSpacerItem *verticalSpacer = nullptr;
    // The client table and the foot of the card.
    QTableWidget *licenseTableWidget = nullptr;
    QFrame *footerRow = nullptr;
    QHBoxLayout *footerLayout = nullptr;
    QLabel *licenseCountLabel = nullptr;
    QStatusBar *statusbar = nullptr;

    // Builds the whole window. The logo's path comes from the resource
    // lookup; a failing lookup throws out of setupUi and leaves what was
    // built so far in the window.
    void setupUi(QMainWindow *ClientManagerWindow);

    // Sets the window title and every text (again), the table's three
    // column headers included. Throws gui::MissingWidget when a widget or
    // header item it names was not built by setupUi; the texts set before
    // that stay set.
    void retranslateUi(QMainWindow *ClientManagerWindow);
};

namespace Ui {
    class ClientManagerWindow: public Ui_ClientManagerWindow {};
} // namespace Ui

QT_END_NAMESPACE
