/*
 * Builds the sign-in window's widget tree and fills in its texts. setupUi works from the outside
 * in (page, card, then the two card bodies), keeps the widgets in public members, calls
 * retranslateUi for the texts and at the end connects slots by object name. Much of the card
 * bodies comes from gui helpers, which take an object name together with the address of the member
 * to fill. retranslateUi reads those members and the web site setting, which terms_link_text turns
 * into a link or into plain words.
 */
#include "gui/login_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QSize>
#include <QtCore/QUrl>
#include <QtGui/QPixmap>
#include <QtWidgets/QSizePolicy>

#include "settings/constants.h"
#include "gui/form_support.h"
#include "gui/password_panel.h"

namespace gui {

QString terms_link_text(const QString &site_address)
{
    // Only a well-formed https address with a host becomes a link: the
    // label hands whatever it links to to the system's browser, so a setting
    // with another scheme must not turn into something clickable. Strict
    // parsing already refuses blanks, quotes and angle brackets; the escape
    // keeps the rest (an ampersand in a query) well-formed inside the anchor.
    const QUrl site(site_address, QUrl::StrictMode);
    // QUrl gives the scheme in lower case, so "HTTPS" in the setting passes too. An https address
    // without a host is still a valid URL, hence the separate host test.
    const bool linkable = site.isValid() && site.scheme() == QLatin1String("https") && !site.host().isEmpty();
    if (!linkable)
        return QString::fromUtf8("Terms and Conditions");
    // The path is joined on as text, so the setting should end without a slash; otherwise two
    // slashes meet in the link. Escaping covers the joined address but not the markup around it.
    return QString::fromUtf8("<html><head/><body><a href=\"")
        + (site_address + QString::fromUtf8("/terms-of-service/")).toHtmlEscaped()
        + QString::fromUtf8("\" style=\"color:#1AA3BB;\">Terms and Conditions</a></body></html>");
}

} // namespace gui

namespace {

const char *const kSubtitleSheet = "color:#6B7280;font: 10pt \"Arial Rounded MT\";";
const char *const kCheckBoxSheet =
    "QCheckBox {\n"
    "  font: 10pt \"Arial Rounded MT\";\n"
    "}";
// The input sheet written out rule by rule, on the confirmation input.
const char *const kConfirmInputSheet =
    "QLineEdit {\n"
    "  padding:10px 12px;\n"
    "  border:1px solid #D1D5DB;\n"
    "  border-radius:8px;\n"
    "  background:white;\n"
    "  color:#111827;\n"
    "  font: 10pt \"Arial Rounded MT\";\n"
    "}\n"
    "QLineEdit:focus {\n"
    "  border:1px solid #60A5FA;\n"
    "}";

// Looks the text up in the "LoginWindow" context, which is the key translation catalogues use, so
// renaming it would lose existing translations. Without a matching entry, translate returns the
// source text itself, read as UTF-8.
QString translated(const char *source)
{
    return QCoreApplication::translate("LoginWindow", source, nullptr);
}

} // namespace

// The members do not own what they point to: widgets belong to their Qt parents, and layouts and
// spacers to the layout or widget they are added to. The window must therefore outlive any use of
// the members.
void Ui_LoginWindow::setupUi(QMainWindow *LoginWindow)
{
    if (LoginWindow->objectName().isEmpty())
        LoginWindow->setObjectName("LoginWindow");
    // Minimum and maximum are equal, which fixes the window at 391 by 600; a size change has to be
    // made in all three calls.
    LoginWindow->resize(391, 600);
    LoginWindow->setMinimumSize(QSize(391, 600));
    LoginWindow->setMaximumSize(QSize(391, 600));
    centralwidget = new QWidget(LoginWindow);
    centralwidget->setObjectName("centralwidget");
    // The shared page sheet comes first and this window's button rules follow. The selectors use
    // object names, so renaming either button below would cut it off from its rule here.
    centralwidget->setStyleSheet(QString::fromUtf8(gui::sheets::kCardPage) + QString::fromUtf8(
        "\n"
        "QPushButton#loginPushButton {\n"
        "  background:#1AA3BB;\n"
        "  color:white;\n"
        "  border:none;\n"
        "  border-radius:21px;\n"
        "  padding:10px 16px;\n"
        "  font: 11pt \"Arial Rounded MT\";\n"
        "}\n"
        "QPushButton#loginPushButton:hover {\n"
        "  background:#0F8FA3;\n"
        "}\n"
        "QPushButton#forgotPasswordButton {\n"
        "  background: transparent;\n"
        "  color:#1AA3BB;\n"
        "  border:none;\n"
        "  padding:10px 16px;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "  text-align:left;\n"
        "}\n"
        "QPushButton#forgotPasswordButton:hover {\n"
        "  text-decoration: underline;\n"
        "  color:#0F8FA3;\n"
        "}"));
    rootLayout = new QVBoxLayout(centralwidget);
    rootLayout->setObjectName("rootLayout");
    rootLayout->setContentsMargins(24, 24, 24, 24);
    centerRow = new QHBoxLayout();
    centerRow->setObjectName("centerRow");
    card = new QFrame(centralwidget);
    card->setObjectName("card");
    // A widget's own sheet takes precedence over its ancestors', so this adds the thin border to
    // the card look of the page sheet. The "QFrame#card" selector keeps that border off the labels
    // inside, which are QFrames as well.
    card->setStyleSheet(QString::fromUtf8(
        "QFrame#card{background:#FFFFFF;border-radius:16px;border:1px solid #E5E7EB;}"));
    card->setFrameShape(QFrame::NoFrame);
    cardCol = new QVBoxLayout(card);
    cardCol->setObjectName("cardCol");
    cardCol->setContentsMargins(32, 32, 32, 32);
    verticalSpacer_2 = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);

    cardCol->addItem(verticalSpacer_2);

    logoLabel = new QLabel(card);
    logoLabel->setObjectName("logoLabel");
    logoLabel->setMinimumSize(QSize(275, 65));
    logoLabel->setMaximumSize(QSize(275, 65));
    logoLabel->setStyleSheet(QString::fromUtf8("color:#111827;font: 18pt \"Arial Rounded MT\";"));
    // A file that cannot be loaded gives a null pixmap and raises no error, so the label stays
    // blank. Scaled contents stretch the picture to the fixed 275 by 65 without keeping its
    // proportions.
    logoLabel->setPixmap(QPixmap(gui::bundled_path(QString::fromUtf8("gui/pelmora_compound_logo.png"))));
    logoLabel->setScaledContents(true);

    cardCol->addWidget(logoLabel);

    verticalSpacer_3 = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);

    cardCol->addItem(verticalSpacer_3);

    // The helper receives the addresses of both members and has to fill them here, because the
    // next statements use stateAFrame as a parent and add to stateACol.
    gui::add_card_body(card, {"stateAFrame", &stateAFrame}, {"stateACol", &stateACol}, true);
    subtitleLabel = new QLabel(stateAFrame);
    subtitleLabel->setObjectName("subtitleLabel");
    subtitleLabel->setStyleSheet(QString::fromUtf8(kSubtitleSheet));

    stateACol->addWidget(subtitleLabel);

    formCol = new QVBoxLayout();
    formCol->setObjectName("formCol");
    gui::add_input(stateAFrame, formCol, {{"usernameLineEdit", &usernameLineEdit}});
    gui::add_input(stateAFrame, formCol, {{"passwordLineEdit", &passwordLineEdit}, true});
    gui::add_message(stateAFrame, formCol, {{"credentialsErrorLabel", &credentialsErrorLabel}, gui::sheets::kErrorLine, false});

    forgotPasswordButton = new QPushButton(stateAFrame);
    forgotPasswordButton->setObjectName("forgotPasswordButton");
    // These properties override the page sheet's rule for the same button. Padding is not among
    // them, so the 10px 16px from the page sheet still applies.
    forgotPasswordButton->setStyleSheet(QString::fromUtf8(
        "QPushButton {\n"
        "  background: transparent;\n"
        "  color: #1AA3BB;\n"
        "  border: none;\n"
        "  font: 10pt \"Arial Rounded MT\";\n"
        "  text-align: left;\n"
        "}\n"
        "QPushButton:hover {\n"
        "  text-decoration: underline;\n"
        "  color: #0F8FA3;\n"
        "}"));

    formCol->addWidget(forgotPasswordButton);

    optionsRow = new QHBoxLayout();
    optionsRow->setObjectName("optionsRow");
    rememberCheckBox = new QCheckBox(stateAFrame);
    rememberCheckBox->setObjectName("rememberCheckBox");
    rememberCheckBox->setStyleSheet(QString::fromUtf8(kCheckBoxSheet));
    // Set before the slots are connected at the end of setupUi, so a slot connected by name does
    // not hear of this first change.
    rememberCheckBox->setChecked(true);

    optionsRow->addWidget(rememberCheckBox);

    spOpt = new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    optionsRow->addItem(spOpt);


    formCol->addLayout(optionsRow);

    // The check box and the link are separate widgets: a click on the box's text toggles it, while
    // the link has to be followed by a click of its own.
    agreeRow = new QHBoxLayout();
    agreeRow->setObjectName("agreeRow");
    termsCheckBox = new QCheckBox(stateAFrame);
    termsCheckBox->setObjectName("termsCheckBox");
    termsCheckBox->setStyleSheet(QString::fromUtf8(kCheckBoxSheet));
    termsCheckBox->setChecked(true);

    agreeRow->addWidget(termsCheckBox);

    termsLinkLabel = new QLabel(stateAFrame);
    termsLinkLabel->setObjectName("termsLinkLabel");
    termsLinkLabel->setStyleSheet(QString::fromUtf8("QLabel{color:#1AA3BB;font: 10pt \"Arial Rounded MT\";}"));
    termsLinkLabel->setTextFormat(Qt::RichText);
    // The label opens a clicked link itself through the desktop's URL handler and does not emit
    // linkActivated. This is why terms_link_text decides beforehand what may become a link.
    termsLinkLabel->setOpenExternalLinks(true);

    agreeRow->addWidget(termsLinkLabel);

    spAgree = new QSpacerItem(8, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);

    agreeRow->addItem(spAgree);


    formCol->addLayout(agreeRow);

    gui::add_message(stateAFrame, formCol, {{"termsErrorLabel", &termsErrorLabel}, gui::sheets::kErrorLine, false});

    verticalSpacer = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);

    formCol->addItem(verticalSpacer);

    gui::add_large_button(stateAFrame, formCol, {"loginPushButton", &loginPushButton}, gui::sheets::kTealPill);


    stateACol->addLayout(formCol);


    cardCol->addWidget(stateAFrame);

    // State B: the password panel the reset window has too.
    const gui::PasswordPanel permanent_password{
        .frame = {"stateBFrame", &stateBFrame},
        .column = {"stateBCol", &stateBCol},
        .subtitle = {"newPasswordSubtitleLabel", &newPasswordSubtitleLabel},
        .subtitle_sheet = kSubtitleSheet,
        .fields = {"formCol1", &formCol1},
        .inputs = {{{"newPasswordLineEdit", &newPasswordLineEdit}, true},
                   {{"confirmNewPasswordLineEdit", &confirmNewPasswordLineEdit}, true, kConfirmInputSheet}},
        .messages = {{{"newPasswordErrorLabel", &newPasswordErrorLabel}}},
        .gap = {&verticalSpacer_4, 20},
        .go_ahead = {"setPasswordPushButton", &setPasswordPushButton},
        .leave = {"backPushButton", &backPushButton},
    };
    // The description holds addresses of this form's members, so building the panel also fills the
    // state B pointers that retranslateUi checks later. Both bodies sit in cardCol; a layout gives
    // a hidden widget no room, so showing one and hiding the other swaps them in place.
    cardCol->addWidget(gui::build_password_panel(card, permanent_password));

    // Parented to the card and not to either body, so it stays visible when the states are
    // switched.
    versionLabel = new QLabel(card);
    versionLabel->setObjectName("versionLabel");
    versionLabel->setStyleSheet(QString::fromUtf8("color:#9CA3AF;font: 9pt \"Arial Rounded MT\";"));
    versionLabel->setAlignment(Qt::AlignCenter);

    cardCol->addWidget(versionLabel);


    centerRow->addWidget(card);


    rootLayout->addLayout(centerRow);

    LoginWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(LoginWindow);
    statusbar->setObjectName("statusbar");
    LoginWindow->setStatusBar(statusbar);

    // Has to follow the last widget, since a member that is still null makes retranslateUi throw.
    // If it throws, the connection of slots below is not reached.
    retranslateUi(LoginWindow);

    QMetaObject::connectSlotsByName(LoginWindow);
} // setupUi

// Can be called again after a language change. It sets labels, placeholders and captions, and
// leaves typed input and the check marks alone.
void Ui_LoginWindow::retranslateUi(QMainWindow *LoginWindow)
{
    using gui::built;
    // The octal escapes are the three UTF-8 bytes of a long dash.
    LoginWindow->setWindowTitle(translated("Corvane \342\200\224 Login"));
    built(subtitleLabel, "subtitleLabel")->setText(translated("Sign in to your account"));
    built(usernameLineEdit, "usernameLineEdit")->setPlaceholderText(translated("Username or Email Address"));
    built(passwordLineEdit, "passwordLineEdit")->setPlaceholderText(translated("Password"));
    built(credentialsErrorLabel, "credentialsErrorLabel")->setText(translated("Please enter a Username and a Password"));
    built(forgotPasswordButton, "forgotPasswordButton")->setText(translated("Forgot Password?"));
    built(rememberCheckBox, "rememberCheckBox")->setText(translated("Remember my username"));
    built(termsCheckBox, "termsCheckBox")->setText(translated("I agree to the"));
    // The named array keeps the bytes alive that constData points to. The setting is looked up at
    // each call, after the texts above have been set.
    const QByteArray terms = gui::terms_link_text(
        QString::fromStdString(settings::Constants::text(gui::kWebsiteUrlSetting))).toUtf8();
    // The source text here is computed and holds the site's address, so without a catalogue entry
    // for exactly that text it comes back unchanged.
    built(termsLinkLabel, "termsLinkLabel")->setText(translated(terms.constData()));
    built(termsErrorLabel, "termsErrorLabel")->setText(translated("Please agree to the Terms and Conditions"));
    built(loginPushButton, "loginPushButton")->setText(translated("Sign In"));
    built(newPasswordSubtitleLabel, "newPasswordSubtitleLabel")->setText(translated("Set your permanent password"));
    built(newPasswordLineEdit, "newPasswordLineEdit")->setPlaceholderText(translated("New Password"));
    built(confirmNewPasswordLineEdit, "confirmNewPasswordLineEdit")->setPlaceholderText(translated("Confirm New Password"));
    built(newPasswordErrorLabel, "newPasswordErrorLabel")->setText(translated("Passwords do not match"));
    built(setPasswordPushButton, "setPasswordPushButton")->setText(translated("Set New Password"));
    built(backPushButton, "backPushButton")->setText(translated("Back to Login"));
    built(versionLabel, "versionLabel")->setText(translated("v0.15.1.0-alpha"));
} // retranslateUi
