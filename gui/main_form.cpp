/*
 * Builds the main window: a sidebar with navigation and install buttons on the left, the video
 * area with camera choice and control buttons on the right. setupUi creates the tree from the
 * outside in, calls retranslateUi for the texts and then connects slots by object name. The "role"
 * entry of the credentials decides whether the Manage Clients button exists, and both methods read
 * it, so they must be given records that agree on it. Images are found through gui::bundled_path,
 * and the sheets of the filled buttons end with the shared disabled rule.
 */
#include "gui/main_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtCore/QSize>
#include <QtGui/QFont>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtWidgets/QSizePolicy>

#include "gui/form_support.h"

namespace {

// The Manage Clients entry is left out for clients only. The test is a plain
// "not equal": another spelling, another word or a value that is no text
// all keep the entry. It decides what is shown, nothing more; what a user
// may do is checked where the request is served.
bool showsClientManagement(const QVariant &role)
{
    // The type is tested first because toString converts other types: a QByteArray holding
    // "client" would give the same text, yet counts here as no text and keeps the entry. The
    // comparison is case-sensitive, so "Client" keeps it too.
    return role.typeId() != QMetaType::QString || role.toString() != QLatin1String("client");
}

QIcon iconFrom(const char *relative)
{
    // One picture is registered, for the normal, unchecked state; Qt derives the look of other
    // states, such as the greyed one of a disabled button, from it. Nothing here reports a file
    // that does not exist.
    QIcon icon;
    icon.addFile(gui::bundled_path(QString::fromUtf8(relative)), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// The combo box's arrow images go into a style sheet's url(), which wants
// forward slashes.
QString styleSheetPath(const char *relative)
{
    // In a style sheet a backslash starts an escape, so C:\app\gui\6.png has to become
    // C:/app/gui/6.png. Paths that already use forward slashes pass through unchanged.
    QString path = gui::bundled_path(QString::fromUtf8(relative));
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

// The two install buttons: red pills that differ only in their font, grey
// while disabled.
QString installButtonSheet(const char *family)
{
    // The family replaces %1 before the disabled rule is joined on. That rule must stay last so
    // that a disabled button under the mouse turns grey and not the hover red.
    return QString::fromUtf8(
        "QPushButton {\n"
        "  background:#EF4444;\n"
        "  color:white;\n"
        "  border:none;\n"
        "  border-radius:21px;\n"
        "  padding:10px 16px;\n"
        "  font: 11pt \"%1\";\n"
        "  text-align:center;\n"
        "}\n"
        "QPushButton:hover {\n"
        "  background:#DC2626;\n"
        "}\n").arg(QLatin1String(family)) + QLatin1String(gui::sheets::kDisabledPill);
}

} // namespace

// The widgets belong to their Qt parents and the members merely point to them. A failing image
// lookup or a record without "role" throws out of the middle of this method, before the central
// widget is installed and any slot is connected.
void Ui_MainWindow::setupUi(QMainWindow *MainWindow, const QVariantMap &user_credentials)
{
    // A name the caller has already given is kept, so style rules or lookups that depend on it go
    // on working.
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName("MainWindow");
    // Equal minimum and maximum fix the window at 1300 by 800. The fixed video size and the
    // sidebar limits below are fitted to these numbers, so they have to change together.
    MainWindow->resize(1300, 800);
    MainWindow->setMinimumSize(QSize(1300, 800));
    MainWindow->setMaximumSize(QSize(1300, 800));
    MainWindow->setStyleSheet(QString::fromUtf8(""));
    // Registers the prefix "img" for the whole process and not just for this window: a file name
    // such as "img:4.png" is then looked up in the shipped gui directory.
    QDir::addSearchPath(QString::fromUtf8("img"), gui::bundled_path(QString::fromUtf8("gui")));
    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName("centralwidget");
    // Bound to the object name, so the teal stays on the page and does not spread to the widgets
    // inside it.
    centralwidget->setStyleSheet(QString::fromUtf8(
        "#centralwidget {\n"
        "  background:#1AA3BB;\n"
        "}"));
    verticalLayout_root = new QVBoxLayout(centralwidget);
    verticalLayout_root->setObjectName("verticalLayout_root");
    verticalLayout_root->setContentsMargins(24, 24, 24, 24);
    card = new QFrame(centralwidget);
    card->setObjectName("card");
    card->setStyleSheet(QString::fromUtf8(
        "#card {\n"
        "  background:white;\n"
        "  border-radius:16px;\n"
        "}"));
    card->setFrameShape(QFrame::NoFrame);
    horizontalLayout_card = new QHBoxLayout(card);
    horizontalLayout_card->setObjectName("horizontalLayout_card");
    // Without margins the sidebar's grey reaches the card's edge. Its two left corners therefore
    // repeat the card's 16px radius; a change to one needs the same change to the other.
    horizontalLayout_card->setContentsMargins(0, 0, 0, 0);
    sidebar = new QFrame(card);
    sidebar->setObjectName("sidebar");
    // The window's 1300 less two page margins of 24 leaves 1252 for the card. The content takes
    // 960 for the video and 48 for its margins, 1008 in all, so 244 remain for the sidebar and the
    // gap beside it, which lies within these limits.
    sidebar->setMinimumSize(QSize(220, 0));
    // 16777215 is Qt's largest widget size and stands for no limit on the height.
    sidebar->setMaximumSize(QSize(260, 16777215));
    // The QPushButton rules reach every button placed in the sidebar, so the navigation buttons
    // need no sheet of their own. The install buttons set one, which takes precedence over these
    // rules.
    sidebar->setStyleSheet(QString::fromUtf8(
        "#sidebar {\n"
        "  background:#F3F4F6;\n"
        "  border-top-left-radius:16px;\n"
        "  border-bottom-left-radius:16px;\n"
        "}\n"
        "QPushButton {\n"
        "  border:none;\n"
        "  text-align:left;\n"
        "  padding:10px 14px;\n"
        "  border-radius:10px;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "  color:#374151;\n"
        "}\n"
        "QPushButton:hover {\n"
        "  background:#E5E7EB;\n"
        "}\n"
        "QPushButton:disabled {\n"
        "  color:#9CA3AF;\n"
        "}\n"
        "#logo {\n"
        "  font: 12pt \"Arial Rounded MT\";\n"
        "  font-weight: 600;\n"
        "  color:#111827;\n"
        "}\n"
        "#logo_small {\n"
        "  color:#6B7280;\n"
        "  font: 9pt \"Arial Rounded MT\";\n"
        "}"));
    verticalLayout_sidebar = new QVBoxLayout(sidebar);
    verticalLayout_sidebar->setObjectName("verticalLayout_sidebar");
    verticalLayout_sidebar->setContentsMargins(20, 18, 20, 18);
    logoBox = new QFrame(sidebar);
    logoBox->setObjectName("logoBox");
    logoBox->setFrameShape(QFrame::NoFrame);
    verticalLayout_logo = new QVBoxLayout(logoBox);
    verticalLayout_logo->setObjectName("verticalLayout_logo");
    verticalLayout_logo->setContentsMargins(0, 0, 0, 10);
    verticalSpacer = new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);

    verticalLayout_logo->addItem(verticalSpacer);

    logoLabel = new QLabel(logoBox);
    logoLabel->setObjectName("logoLabel");
    // The width limit lies far above the sidebar's 260, so in practice the sidebar sets the width
    // and this call just caps the height at 45. Scaled contents then stretch the picture to
    // whatever size the label gets.
    logoLabel->setMaximumSize(QSize(1000, 45));
    logoLabel->setAutoFillBackground(false);
    logoLabel->setStyleSheet(QString::fromUtf8(
        "QLabel {\n"
        "  background-color: transparent;\n"
        "}"));
    logoLabel->setPixmap(QPixmap(gui::bundled_path(QString::fromUtf8("gui/pelmora_compound_logo.png"))));
    logoLabel->setScaledContents(true);

    verticalLayout_logo->addWidget(logoLabel);


    verticalLayout_sidebar->addWidget(logoBox);

    verticalSpacer_logo = new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);

    verticalLayout_sidebar->addItem(verticalSpacer_logo);

    quickStartGuidePushButton = new QPushButton(sidebar);
    quickStartGuidePushButton->setObjectName("quickStartGuidePushButton");
    QFont font;
    font.setFamilies({QString::fromUtf8("Arial Rounded MT")});
    font.setPointSize(10);
    font.setBold(false);
    font.setItalic(false);
    // The sidebar sheet names the same family and size, and a style sheet takes precedence over
    // setFont. To change the look of this button, change the sheet.
    quickStartGuidePushButton->setFont(font);
    quickStartGuidePushButton->setIcon(iconFrom("gui/4.png"));

    verticalLayout_sidebar->addWidget(quickStartGuidePushButton);

    // This is the one widget whose existence depends on the data. With the role "client" the
    // member stays null and the next button moves up, so code that uses manageClientsPushButton
    // must test it first. A record without "role" throws MissingCredential here.
    if (showsClientManagement(gui::credential(user_credentials, QString::fromUtf8("role")))) {
        manageClientsPushButton = new QPushButton(sidebar);
        manageClientsPushButton->setObjectName("manageClientsPushButton");
        manageClientsPushButton->setIcon(iconFrom("gui/3.png"));

        verticalLayout_sidebar->addWidget(manageClientsPushButton);
    }

    manageSubscriptionPushButton = new QPushButton(sidebar);
    manageSubscriptionPushButton->setObjectName("manageSubscriptionPushButton");
    manageSubscriptionPushButton->setIcon(iconFrom("gui/8.png"));

    verticalLayout_sidebar->addWidget(manageSubscriptionPushButton);

    helpPushButton = new QPushButton(sidebar);
    helpPushButton->setObjectName("helpPushButton");
    helpPushButton->setIcon(iconFrom("gui/1.png"));

    verticalLayout_sidebar->addWidget(helpPushButton);

    logoutPushButton = new QPushButton(sidebar);
    logoutPushButton->setObjectName("logoutPushButton");
    logoutPushButton->setIcon(iconFrom("gui/2.png"));

    verticalLayout_sidebar->addWidget(logoutPushButton);

    // Takes up the spare height, which keeps the navigation buttons at the top and pushes the
    // install warnings to the foot of the sidebar. It also absorbs the room freed when a warning
    // is hidden.
    verticalSpacer_end = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);

    verticalLayout_sidebar->addItem(verticalSpacer_end);

    // This warning and its button are built in any case, as is the pair below; the form does not
    // test what is installed and hides neither. That is left to the code that drives the window.
    installOBSLabel = new QLabel(sidebar);
    installOBSLabel->setObjectName("installOBSLabel");
    installOBSLabel->setStyleSheet(QString::fromUtf8(
        "color:#EF4444;\n"
        "font: 10pt \"Arial Rounded MT\";"));
    installOBSLabel->setAlignment(Qt::AlignCenter);
    installOBSLabel->setMargin(5);

    verticalLayout_sidebar->addWidget(installOBSLabel);

    installOBSPushButton = new QPushButton(sidebar);
    installOBSPushButton->setObjectName("installOBSPushButton");
    // The minimum height of 42 is twice the sheet's 21px corner radius, which gives the button
    // half-round ends. The width of 0 leaves the width to the sidebar.
    installOBSPushButton->setMinimumSize(QSize(0, 42));
    installOBSPushButton->setStyleSheet(installButtonSheet("Arial Rounded MT"));

    verticalLayout_sidebar->addWidget(installOBSPushButton);

    installVCamLabel = new QLabel(sidebar);
    installVCamLabel->setObjectName("installVCamLabel");
    installVCamLabel->setStyleSheet(QString::fromUtf8(
        "color:#EF4444;\n"
        "font: 10pt \"Arial Rounded MT Bold\";"));
    installVCamLabel->setAlignment(Qt::AlignCenter);
    // Wrapping lets a line that is too long for the narrow sidebar continue on the next one, in
    // addition to the breaks written into the text.
    installVCamLabel->setWordWrap(true);
    installVCamLabel->setMargin(5);

    verticalLayout_sidebar->addWidget(installVCamLabel);

    installVCamPushButton = new QPushButton(sidebar);
    installVCamPushButton->setObjectName("installVCamPushButton");
    installVCamPushButton->setMinimumSize(QSize(0, 42));
    installVCamPushButton->setStyleSheet(installButtonSheet("Arial Rounded MT Bold"));

    verticalLayout_sidebar->addWidget(installVCamPushButton);


    horizontalLayout_card->addWidget(sidebar);

    content = new QFrame(card);
    content->setObjectName("content");
    content->setFrameShape(QFrame::NoFrame);
    verticalLayout_content = new QVBoxLayout(content);
    verticalLayout_content->setObjectName("verticalLayout_content");
    verticalLayout_content->setContentsMargins(24, 24, 24, 24);
    videoFrameLabel = new QLabel(content);
    videoFrameLabel->setObjectName("videoFrameLabel");
    // The fixed 960 by 540 (16:9) keeps the layout steady whatever picture is put into the label.
    // A smaller picture is centred on the black ground.
    videoFrameLabel->setMinimumSize(QSize(960, 540));
    videoFrameLabel->setMaximumSize(QSize(960, 540));
    videoFrameLabel->setStyleSheet(QString::fromUtf8(
        "#videoFrameLabel {\n"
        "  background:#000;\n"
        "  border-radius:6px;\n"
        "}"));
    videoFrameLabel->setAlignment(Qt::AlignCenter);

    verticalLayout_content->addWidget(videoFrameLabel);

    controls = new QFrame(content);
    controls->setObjectName("controls");
    // The window's 800 less the page margins (48), the content margins (48) and the video (540)
    // leaves 164 for the controls, the gap above them and the status bar, so the controls are held
    // to 120.
    controls->setMaximumSize(QSize(16777215, 120));
    controls->setFrameShape(QFrame::NoFrame);
    verticalLayout_controls = new QVBoxLayout(controls);
    verticalLayout_controls->setObjectName("verticalLayout_controls");
    verticalLayout_controls->setContentsMargins(0, 16, 0, 0);
    horizontalLayout_camera = new QHBoxLayout();
    horizontalLayout_camera->setSpacing(8);
    horizontalLayout_camera->setObjectName("horizontalLayout_camera");
    // This spacer and the one after the combo box expand alike, which centres the label and the
    // box as a group.
    horizontalSpacer_controls2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    horizontalLayout_camera->addItem(horizontalSpacer_controls2);

    cameraSelectLabel = new QLabel(controls);
    cameraSelectLabel->setObjectName("cameraSelectLabel");
    cameraSelectLabel->setStyleSheet(QString::fromUtf8(
        "QLabel {\n"
        "  color:#6B7280;\n"
        "  font:10pt \"Arial Rounded MT\";\n"
        "}"));

    horizontalLayout_camera->addWidget(cameraSelectLabel);

    cameraComboBox = new QComboBox(controls);
    cameraComboBox->setObjectName("cameraComboBox");
    cameraComboBox->setMinimumSize(QSize(420, 32));
    cameraComboBox->setAutoFillBackground(false);
    // Both paths are resolved before the sheet is put together, so a failing lookup throws while
    // the combo box still has no sheet.
    const QString arrow_normal = styleSheetPath("gui/6.png");
    const QString arrow_pressed = styleSheetPath("gui/9.png");
    // The paths are joined on with + and not filled in with arg, so a percent sign in an install
    // path does no harm. The quotes inside url() let a path contain blanks. The ":on" state
    // applies while the list is open and shows the second arrow.
    cameraComboBox->setStyleSheet(QString::fromUtf8(
        "QComboBox {\n"
        "  padding: 4px 8px;\n"
        "  border:1px solid #D1D5DB;\n"
        "  border-radius:8px;\n"
        "  background:white;\n"
        "  color:#111827;\n"
        "  font:9pt \"Arial Rounded MT\";\n"
        "}\n"
        "QComboBox::drop-down {\n"
        "  width:28px;\n"
        "  border-left:1px solid #D1D5DB;\n"
        "}\n"
        "QComboBox QAbstractItemView {\n"
        "  border:1px solid #D1D5DB;\n"
        "  background:white;\n"
        "  color:#111827;\n"
        "}\n"
        "QComboBox::down-arrow {\n"
        "  image: url(\"") + arrow_normal + QString::fromUtf8("\");\n"
        "  width: 14px;\n"
        "  height: 14px;\n"
        "}\n"
        "QComboBox::down-arrow:on {\n"
        "  image: url(\"") + arrow_pressed + QString::fromUtf8("\");\n"
        "}"));

    horizontalLayout_camera->addWidget(cameraComboBox);

    horizontalSpacer_controls1 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    horizontalLayout_camera->addItem(horizontalSpacer_controls1);


    verticalLayout_controls->addLayout(horizontalLayout_camera);

    horizontalLayout_buttons = new QHBoxLayout();
    horizontalLayout_buttons->setSpacing(16);
    horizontalLayout_buttons->setObjectName("horizontalLayout_buttons");
    // Fixed on the left, expanding on the right: the buttons keep their place when the status text
    // changes, and a longer text takes its room from the right-hand spacer. 250 plus three buttons
    // of 140 and two gaps of 16 makes 702, which leaves about 258 of the video's 960 and puts the
    // buttons close to the middle.
    horizontalSpacer_btns_left = new QSpacerItem(250, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);

    horizontalLayout_buttons->addItem(horizontalSpacer_btns_left);

    startPushButton = new QPushButton(controls);
    startPushButton->setObjectName("startPushButton");
    // The height of 36 is twice the 18px radius in pill_button_sheet, which rounds the ends fully;
    // the three control buttons share this size.
    startPushButton->setMinimumSize(QSize(140, 36));
    startPushButton->setMaximumSize(QSize(140, 36));
    // The arguments are the normal, hovered and pressed colours in that order, each darker than
    // the one before.
    startPushButton->setStyleSheet(gui::pill_button_sheet("#22C55E", "#16A34A", "#15803D"));

    horizontalLayout_buttons->addWidget(startPushButton);

    // A plain button, not a checkable one: it holds no on or off state itself, so the code that
    // handles it has to keep track of the overlay and change the caption.
    overlayTogglePushButton = new QPushButton(controls);
    overlayTogglePushButton->setObjectName("overlayTogglePushButton");
    overlayTogglePushButton->setMinimumSize(QSize(140, 36));
    overlayTogglePushButton->setMaximumSize(QSize(140, 36));
    overlayTogglePushButton->setStyleSheet(gui::pill_button_sheet("#F59E0B", "#D97706", "#B45309"));

    horizontalLayout_buttons->addWidget(overlayTogglePushButton);

    stopPushButton = new QPushButton(controls);
    stopPushButton->setObjectName("stopPushButton");
    stopPushButton->setMinimumSize(QSize(140, 36));
    stopPushButton->setMaximumSize(QSize(140, 36));
    stopPushButton->setStyleSheet(gui::pill_button_sheet("#EF4444", "#DC2626", "#B91C1C"));

    horizontalLayout_buttons->addWidget(stopPushButton);

    horizontalSpacer_btns_right = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    horizontalLayout_buttons->addItem(horizontalSpacer_btns_right);

    statusLabel = new QLabel(controls);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setStyleSheet(QString::fromUtf8(
        "QLabel {\n"
        "  color:#6B7280;\n"
        "  font:9pt \"Arial Rounded MT\";\n"
        "}"));

    horizontalLayout_buttons->addWidget(statusLabel);


    verticalLayout_controls->addLayout(horizontalLayout_buttons);


    verticalLayout_content->addWidget(controls);


    horizontalLayout_card->addWidget(content);


    verticalLayout_root->addWidget(card);

    // The window takes ownership of the page here, and with it of everything built inside.
    MainWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName("statusbar");
    MainWindow->setStatusBar(statusbar);

    // Gets the same record as setupUi, so the role test comes out the same and the button it asks
    // for exists. It has to run after the last widget is built.
    retranslateUi(MainWindow, user_credentials);

    // Matches slots against object names, so it has to come after all children are created and
    // named. Renaming an object silently cuts off its on_<objectName>_<signal> slot.
    QMetaObject::connectSlotsByName(MainWindow);
} // setupUi

// Sets every text back to its starting value, captions changed while the program runs included.
// After a later call, for instance on a language change, the driving code has to set the current
// status and button captions again.
void Ui_MainWindow::retranslateUi(QMainWindow *MainWindow, const QVariantMap &user_credentials)
{
    using gui::built;
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "Corvane", nullptr));
    // The logo is a picture set in setupUi, so there is no text to translate.
    built(logoLabel, "logoLabel")->setText(QString());
    // The leading blank in this and other captions puts a little room between the icon and the
    // words.
    built(quickStartGuidePushButton, "quickStartGuidePushButton")->setText(QCoreApplication::translate("MainWindow", " Quick Start Guide", nullptr));
    // If setupUi ran with "client" and this call gets another role, the button was not built and
    // MissingWidget is thrown. The other way round the button stays as it is and keeps its old
    // text.
    if (showsClientManagement(gui::credential(user_credentials, QString::fromUtf8("role"))))
        built(manageClientsPushButton, "manageClientsPushButton")->setText(QCoreApplication::translate("MainWindow", " Manage Clients", nullptr));
    built(manageSubscriptionPushButton, "manageSubscriptionPushButton")->setText(QCoreApplication::translate("MainWindow", " Manage Subscription", nullptr));
    // In a button caption a single & marks the next character as the shortcut key; the doubled one
    // shows a plain ampersand.
    built(helpPushButton, "helpPushButton")->setText(QCoreApplication::translate("MainWindow", " Help && Support", nullptr));
    built(logoutPushButton, "logoutPushButton")->setText(QCoreApplication::translate("MainWindow", " Log Out", nullptr));
    // The adjacent literals form one source text, line breaks included. That whole text is the
    // catalogue key, so moving a break loses the translation until the catalogue is updated.
    built(installOBSLabel, "installOBSLabel")->setText(QCoreApplication::translate("MainWindow", "WARNING!\n"
"No OBS installation detected.\n"
"To use Corvane with Zoom\n"
"or other telehealth platforms\n"
"you must first install OBS!", nullptr));
    built(installOBSPushButton, "installOBSPushButton")->setText(QCoreApplication::translate("MainWindow", "Install OBS", nullptr));
    built(installVCamLabel, "installVCamLabel")->setText(QCoreApplication::translate("MainWindow", "WARNING!\n"
"No virtual camera installation detected.\n"
"To use Corvane with Zoom\n"
"or other telehealth platforms\n"
"you must first install the\n"
"virtual camera extension!", nullptr));
    built(installVCamPushButton, "installVCamPushButton")->setText(QCoreApplication::translate("MainWindow", "Set Up Virtual Camera", nullptr));
    built(videoFrameLabel, "videoFrameLabel")->setText(QString());
    built(cameraSelectLabel, "cameraSelectLabel")->setText(QCoreApplication::translate("MainWindow", "Camera source:", nullptr));
    built(startPushButton, "startPushButton")->setText(QCoreApplication::translate("MainWindow", " START", nullptr));
    // This is the caption for visible colours. A call while they are hidden would show the wrong
    // action until the driving code sets the caption again.
    built(overlayTogglePushButton, "overlayTogglePushButton")->setText(QCoreApplication::translate("MainWindow", "HIDE COLORS", nullptr));
    built(stopPushButton, "stopPushButton")->setText(QCoreApplication::translate("MainWindow", " END", nullptr));
    // A placeholder that stands until the driving code reports a real status.
    built(statusLabel, "statusLabel")->setText(QCoreApplication::translate("MainWindow", "Status", nullptr));
} // retranslateUi
