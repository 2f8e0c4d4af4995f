// The sign-in window: a teal page holding a white card with the logo, two
// card bodies and the version line. State A (stateAFrame, shown at start)
// signs in; state B (stateBFrame, hidden at start) sets a permanent
// password.
//
// A controller creates a QMainWindow, calls setupUi with it and then drives
// the widgets through the members below or by object name: it reads the
// inputs, shows the error labels and switches between the two states. The
// form holds no logic of its own; slots of the window named
// on_<objectName>_<signal> are connected by setupUi.
#pragma once

#include <QString>
#include <QtCore/QVariant>
#include <QtWidgets/QCheckBox>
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

namespace gui {

// Setting that holds the address (scheme and host) of the maker's web site;
// the terms page lies under it at "/terms-of-service/".
inline constexpr const char* kWebsiteUrlSetting = "WEBSITE_URL";

// Source text of the terms label for the site at `site_address`. An https
// address with a host gives the rich-text anchor to its terms page, the
// address HTML-escaped inside it; any other address (http, javascript:, a
// relative or malformed one) gives the words "Terms and Conditions" alone,
// with no link to follow.
QString terms_link_text(const QString &site_address);

} // namespace gui

QT_BEGIN_NAMESPACE

class Ui_LoginWindow
{
public:
    // Page and card.
    QWidget *centralwidget = nullptr;
    QVBoxLayout *rootLayout = nullptr;
    QHBoxLayout *centerRow = nullptr;
    QFrame *card = nullptr;
    QVBoxLayout *cardCol = nullptr;
    QSpacerItem *verticalSpacer_2 = nullptr;
    QLabel *logoLabel = nullptr;
    QSpacerItem *verticalSpacer_3 = nullptr;
    // State A: sign in.
    QFrame *stateAFrame = nullptr;
    QVBoxLayout *stateACol = nullptr;
    QLabel *subtitleLabel = nullptr;
    QVBoxLayout *formCol = nullptr;
    QLineEdit *usernameLineEdit = nullptr;
    QLineEdit *passwordLineEdit = nullptr;
    QLabel *credentialsErrorLabel = nullptr;
    QPushButton *forgotPasswordButton = nullptr;
    QHBoxLayout *optionsRow = nullptr;
    QCheckBox *rememberCheckBox = nullptr;
    QSpacerItem *spOpt = nullptr;
    QHBoxLayout *agreeRow = nullptr;
    QCheckBox *termsCheckBox = nullptr;
    QLabel *termsLinkLabel = nullptr;
    QSpacerItem *spAgree = nullptr;
    QLabel *termsErrorLabel = nullptr;
    QSpacerItem *verticalSpacer = nullptr;
    QPushButton *loginPushButton = nullptr;
    // State B: set a permanent password.
    QFrame *stateBFrame = nullptr;
    QVBoxLayout *stateBCol = nullptr;
    QLabel *newPasswordSubtitleLabel = nullptr;
    QVBoxLayout *formCol1 = nullptr;
    QLineEdit *newPasswordLineEdit = nullptr;
    QLineEdit *confirmNewPasswordLineEdit = nullptr;
    QLabel *newPasswordErrorLabel = nullptr;
    QSpacerItem *verticalSpacer_4 = nullptr;
    QPushButton *setPasswordPushButton = nullptr;
    QPushButton *backPushButton = nullptr;
    // Foot of the card and the window.
    QLabel *versionLabel = nullptr;
    QStatusBar *statusbar = nullptr;

    // Builds the whole window. The logo's path comes from the resource
    // lookup; a failing lookup throws out of setupUi and leaves what was
    // built so far in the window.
    void setupUi(QMainWindow *LoginWindow);

    // Sets the window title and every text (again). The terms link is built
    // from the WEBSITE_URL setting (settings::MissingSetting when it is absent).
    // Throws gui::MissingWidget when a widget it names was not built by
    // setupUi; the texts set before that stay set.
    void retranslateUi(QMainWindow *LoginWindow);
};

namespace Ui {
    class LoginWindow: public Ui_LoginWindow {};
} // namespace Ui

QT_END_NAMESPACE
