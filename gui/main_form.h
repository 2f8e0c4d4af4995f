// The main window: a teal page holding a white card, with the sidebar
// (logo, navigation, install warnings) on the left and the video area with
// the camera choice and the session buttons on the right.
//
// A controller creates a QMainWindow, calls setupUi with it and the signed-in
// user's credentials, and then drives the widgets through the members below
// or by object name. Slots of the window named on_<objectName>_<signal> are
// connected by setupUi.
#pragma once

#include <QVariantMap>
#include <QtCore/QVariant>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE

class Ui_MainWindow
{
public:
    // Page, card and sidebar.
    QWidget *centralwidget = nullptr;
    QVBoxLayout *verticalLayout_root = nullptr;
    QFrame *card = nullptr;
    QHBoxLayout *horizontalLayout_card = nullptr;
    QFrame *sidebar = nullptr;
    QVBoxLayout *verticalLayout_sidebar = nullptr;
    QFrame *logoBox = nullptr;
    QVBoxLayout *verticalLayout_logo = nullptr;
    QSpacerItem *verticalSpacer = nullptr;
    QLabel *logoLabel = nullptr;
    QSpacerItem *verticalSpacer_logo = nullptr;
    QPushButton *quickStartGuidePushButton = nullptr;
    // Built only for a role other than "client"; stays null otherwise.
    QPushButton *manageClientsPushButton = nullptr;
    QPushButton *manageSubscriptionPushButton = nullptr;
    QPushButton *helpPushButton = nullptr;
    QPushButton *logoutPushButton = nullptr;
    QSpacerItem *verticalSpacer_end = nullptr;
    QLabel *installOBSLabel = nullptr;
    QPushButton *installOBSPushButton = nullptr;
    QLabel *installVCamLabel = nullptr;
    QPushButton *installVCamPushButton = nullptr;
    // Video area and session controls.
    QFrame *content = nullptr;
    QVBoxLayout *verticalLayout_content = nullptr;
    QLabel *videoFrameLabel = nullptr;
    QFrame *controls = nullptr;
    QVBoxLayout *verticalLayout_controls = nullptr;
    QHBoxLayout *horizontalLayout_camera = nullptr;
    QSpacerItem *horizontalSpacer_controls2 = nullptr;
    QLabel *cameraSelectLabel = nullptr;
    QComboBox *cameraComboBox = nullptr;
    QSpacerItem *horizontalSpacer_controls1 = nullptr;
    QHBoxLayout *horizontalLayout_buttons = nullptr;
    QSpacerItem *horizontalSpacer_btns_left = nullptr;
    QPushButton *startPushButton = nullptr;
    QPushButton *overlayTogglePushButton = nullptr;
    QPushButton *stopPushButton = nullptr;
    QSpacerItem *horizontalSpacer_btns_right = nullptr;
    QLabel *statusLabel = nullptr;
    QStatusBar *statusbar = nullptr;

    // Builds the whole window. Only user_credentials["role"] is read; a
    // record without it throws gui::MissingCredential right after the first
    // navigation button, leaving what was built so far in the window.
    void setupUi(QMainWindow *MainWindow, const QVariantMap &user_credentials);

    // Sets the window title and every text (again). Throws
    // gui::MissingCredential without a role and gui::MissingWidget when a
    // widget it names was not built by setupUi.
    void retranslateUi(QMainWindow *MainWindow, const QVariantMap &user_credentials);
};

namespace Ui {
    class MainWindow: public Ui_MainWindow {};
} // namespace Ui

QT_END_NAMESPACE
