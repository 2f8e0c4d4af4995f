// The password reset window: a teal page holding a white card with a
// header, then two panels. State A (stateAFrame, shown at start) asks for a
// reset code; state B (stateBFrame, hidden at start) takes the code and the
// new password.
//
// The form switches from A to B by itself when haveCodePushButton is
// clicked; everything else (requests, message labels, closing, going back)
// is the controller's, through the members below or by object name. Slots
// of the window named on_<objectName>_<signal> are connected by setupUi,
// after the form's own switch.
#pragma once

#include <QtCore/QVariant>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE

class Ui_ForgotPasswordWindow
{
public:
    // Page, card and header.
    QWidget *centralwidget = nullptr;
    QVBoxLayout *rootLayout = nullptr;
    QHBoxLayout *centerRow = nullptr;
    QFrame *card = nullptr;
    QVBoxLayout *cardCol = nullptr;
    QVBoxLayout *formCol = nullptr;
    QSpacerItem *verticalSpacer_4 = nullptr;
    QLabel *forgotPasswordHeaderLabel = nullptr;
    QSpacerItem *verticalSpacer_2 = nullptr;
    QLabel *credentialsErrorLabel = nullptr;
    // State A: request a reset code.
    QFrame *stateAFrame = nullptr;
    QVBoxLayout *stateACol = nullptr;
    QLineEdit *usernameLineEdit = nullptr;
    QLabel *missingUsernameLabel = nullptr;
    QLabel *resetRequestConfirmedLabel = nullptr;
    QSpacerItem *verticalSpacer_3 = nullptr;
    QPushButton *sendCodePushButton = nullptr;
    QPushButton *haveCodePushButton = nullptr;
    QPushButton *closePushButton = nullptr;
    QSpacerItem *verticalSpacer_7 = nullptr;
    // State B: enter the code and the new password.
    QFrame *stateBFrame = nullptr;
    QVBoxLayout *stateBCol = nullptr;
    QLineEdit *usernameVerificationLineEdit = nullptr;
    QLineEdit *verificationCodeLineEdit = nullptr;
    QLineEdit *newPasswordLineEdit = nullptr;
    QLabel *missingVerificationFieldsLabel = nullptr;
    QLabel *passwordResetSuccessLabel = nullptr;
    QSpacerItem *verticalSpacer_5 = nullptr;
    QPushButton *changePasswordPushButton = nullptr;
    QPushButton *closePushButtonB = nullptr;
    QSpacerItem *verticalSpacer_6 = nullptr;
    QStatusBar *statusbar = nullptr;

    // Builds the whole window and wires haveCodePushButton to show state B
    // and then hide state A.
    void setupUi(QMainWindow *ForgotPasswordWindow);

    // Sets the window title and every text (again). Throws
    // gui::MissingWidget when a widget it names was not built by setupUi;
    // the texts set before that stay set.
    void retranslateUi(QMainWindow *ForgotPasswordWindow);
};

namespace Ui {
    class ForgotPasswordWindow: public Ui_ForgotPasswordWindow {};
} // namespace Ui

QT_END_NAMESPACE
