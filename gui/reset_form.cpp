/*
 * Builds the password reset window and switches it from asking for a code to entering one. setupUi
 * works from the outside in: page, card, header, then both panels stacked in the card's column,
 * where the hidden one takes no room. The shared card builders fill the form's members, and later
 * steps read those members back. Texts come last through retranslateUi, which needs the widgets to
 * exist, and the signal connections follow once everything has its object name.
 */
#include "gui/reset_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QSize>
#include <QtWidgets/QSizePolicy>

#include "gui/form_support.h"
#include "gui/password_panel.h"

namespace {

const char *const kSuccessSheet = "QLabel { color: #16A34A; font: 9pt \"Arial Rounded MT\"; }";
// The 21 pixel radius is half the 42 pixel minimum height that add_large_button sets, so at that
// height the ends are full half circles.
const char *const kOutlinedButtonSheet =
    "QPushButton{background:transparent;color:#1F2937;border:1px solid #D1D5DB;border-radius:21px;"
    "padding:10px 16px;font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#F3F4F6;}";

// Looks `source` up in the form's own translation context. Without a matching translation the
// source text itself comes back, so the English wording is both the lookup key and the fallback.
QString translated(const char *source)
{
    return QCoreApplication::translate("ForgotPasswordWindow", source, nullptr);
}

} // namespace

void Ui_ForgotPasswordWindow::setupUi(QMainWindow *ForgotPasswordWindow)
{
    // A name the caller has already given the window is kept.
    if (ForgotPasswordWindow->objectName().isEmpty())
        ForgotPasswordWindow->setObjectName("ForgotPasswordWindow");
    ForgotPasswordWindow->resize(391, 600);
    // Equal minimum and maximum sizes fix the window at 391 x 600, so the user cannot resize it.
    ForgotPasswordWindow->setMinimumSize(QSize(391, 600));
    ForgotPasswordWindow->setMaximumSize(QSize(391, 600));
    centralwidget = new QWidget(ForgotPasswordWindow);
    centralwidget->setObjectName("centralwidget");
    centralwidget->setStyleSheet(QString::fromUtf8(gui::sheets::kCardPage));
    rootLayout = new QVBoxLayout(centralwidget);
    rootLayout->setSpacing(16);
    rootLayout->setObjectName("rootLayout");
    // The side margins leave the card 391 - 24 - 24 = 343 pixels of width.
    rootLayout->setContentsMargins(24, 24, 24, 24);
    centerRow = new QHBoxLayout();
    centerRow->setObjectName("centerRow");
    card = new QFrame(centralwidget);
    card->setObjectName("card");
    card->setStyleSheet(QString::fromUtf8(
        "QFrame#card{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:16px;}"));
    card->setFrameShape(QFrame::NoFrame);
    cardCol = new QVBoxLayout(card);
    cardCol->setSpacing(12);
    cardCol->setObjectName("cardCol");
    cardCol->setContentsMargins(32, 28, 32, 28);
    // Made without a parent, as centerRow is; addLayout hands each one to its enclosing layout
    // further down.
    formCol = new QVBoxLayout();
    formCol->setObjectName("formCol");
    verticalSpacer_4 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    formCol->addItem(verticalSpacer_4);

    forgotPasswordHeaderLabel = new QLabel(card);
    forgotPasswordHeaderLabel->setObjectName("forgotPasswordHeaderLabel");
    // 16777215 is Qt's largest widget size, so the width stays unlimited and only the height is
    // capped, at 40.
    forgotPasswordHeaderLabel->setMaximumSize(QSize(16777215, 40));
    forgotPasswordHeaderLabel->setStyleSheet(QString::fromUtf8("QLabel{color:#6B7280;font: 18pt \"Arial Rounded MT\";}"));
    forgotPasswordHeaderLabel->setAlignment(Qt::AlignCenter);

    formCol->addWidget(forgotPasswordHeaderLabel);

    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    formCol->addItem(verticalSpacer_2);

    // This line stands on the card above both panels, so it can be shown in either state.
    gui::add_message(card, formCol, {{"credentialsErrorLabel", &credentialsErrorLabel}});


    cardCol->addLayout(formCol);

    // The returned frame is not needed here: the call has already stored stateAFrame and
    // stateACol, which the next lines use.
    gui::add_card_body(card, {"stateAFrame", &stateAFrame}, {"stateACol", &stateACol}, true);
    gui::add_input(stateAFrame, stateACol, {{"usernameLineEdit", &usernameLineEdit}});
    gui::add_message(stateAFrame, stateACol, {{"missingUsernameLabel", &missingUsernameLabel}});
    gui::add_message(stateAFrame, stateACol, {{"resetRequestConfirmedLabel", &resetRequestConfirmedLabel}, kSuccessSheet});

    // Unlike the Fixed gaps, this one may grow or shrink from its 40 pixels, so it can take up
    // spare height between the messages and the buttons.
    verticalSpacer_3 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Preferred);

    stateACol->addItem(verticalSpacer_3);

    gui::add_large_button(stateAFrame, stateACol, {"sendCodePushButton", &sendCodePushButton}, gui::sheets::kTealPill);
    gui::add_large_button(stateAFrame, stateACol, {"haveCodePushButton", &haveCodePushButton}, kOutlinedButtonSheet);
    gui::add_large_button(stateAFrame, stateACol, {"closePushButton", &closePushButton}, gui::sheets::kGreyPill);

    verticalSpacer_7 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    stateACol->addItem(verticalSpacer_7);


    cardCol->addWidget(stateAFrame);

    // State B: the password panel the sign-in window has too.
    const gui::PasswordPanel new_password{
        .frame = {"stateBFrame", &stateBFrame},
        .column = {"stateBCol", &stateBCol},
        .inputs = {{{"usernameVerificationLineEdit", &usernameVerificationLineEdit}},
                   {{"verificationCodeLineEdit", &verificationCodeLineEdit}},
                   {{"newPasswordLineEdit", &newPasswordLineEdit}, true}},
        .messages = {{{"missingVerificationFieldsLabel", &missingVerificationFieldsLabel}},
                     {{"passwordResetSuccessLabel", &passwordResetSuccessLabel}, kSuccessSheet}},
        .gap = {&verticalSpacer_5, 10},
        .go_ahead = {"changePasswordPushButton", &changePasswordPushButton},
        .leave = {"closePushButtonB", &closePushButtonB},
        .end = {&verticalSpacer_6, 40},
    };
    // With no subtitle and no separate fields column named, the inputs, messages and buttons go
    // straight into stateBCol. Only the third input is marked as a password and masked; the
    // username and the code stay readable.
    cardCol->addWidget(gui::build_password_panel(card, new_password));


    centerRow->addWidget(card);


    rootLayout->addLayout(centerRow);

    ForgotPasswordWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(ForgotPasswordWindow);
    statusbar->setObjectName("statusbar");
    ForgotPasswordWindow->setStatusBar(statusbar);

    // Has to follow the building of both panels, because it looks up widgets from each. It also
    // comes before the connections, so an exception here leaves the buttons unconnected.
    retranslateUi(ForgotPasswordWindow);
    // "I Have My Reset Code": state B comes in first, then state A goes.
    QObject::connect(haveCodePushButton, &QPushButton::clicked, stateBFrame, &QFrame::show);
    // Qt runs the slots of one signal in the order they were connected, so the card is never
    // without a panel during the switch.
    QObject::connect(haveCodePushButton, &QPushButton::clicked, stateAFrame, &QFrame::hide);

    // Matches slots to child widgets by object name, for example on_sendCodePushButton_clicked, so
    // it can only run once the widgets are built and named. A slot for haveCodePushButton
    // connected here finds state B already shown and state A hidden.
    QMetaObject::connectSlotsByName(ForgotPasswordWindow);
} // setupUi

// Hidden lines and the hidden panel get their texts too, so showing them later needs no further
// call. Run before setupUi, it would change the title and then throw at forgotPasswordHeaderLabel,
// whose member is still null.
void Ui_ForgotPasswordWindow::retranslateUi(QMainWindow *ForgotPasswordWindow)
{
    using gui::built;
    // The octal escapes are the UTF-8 bytes E2 80 94, an em dash; translate reads its source as
    // UTF-8.
    ForgotPasswordWindow->setWindowTitle(translated("Corvane \342\200\224 Forgot Password"));
    built(forgotPasswordHeaderLabel, "forgotPasswordHeaderLabel")->setText(translated("Forgot your Password?"));
    built(credentialsErrorLabel, "credentialsErrorLabel")->setText(translated("Please enter a Username and a Password"));
    // Inputs get a placeholder rather than a text, so setting the texts again leaves what the user
    // has typed.
    built(usernameLineEdit, "usernameLineEdit")->setPlaceholderText(translated("Username or Email Address"));
    built(missingUsernameLabel, "missingUsernameLabel")->setText(translated("Please enter an Email or Username"));
    built(resetRequestConfirmedLabel, "resetRequestConfirmedLabel")->setText(translated(
        "If this account exists, we've sent a verification code. Please wait 15 minutes before requesting again."));
    built(sendCodePushButton, "sendCodePushButton")->setText(translated("Send Me a Reset Code"));
    built(haveCodePushButton, "haveCodePushButton")->setText(translated("I Have My Reset Code"));
    built(closePushButton, "closePushButton")->setText(translated("Close"));
    built(usernameVerificationLineEdit, "usernameVerificationLineEdit")->setPlaceholderText(translated("Username or Email Address"));
    built(verificationCodeLineEdit, "verificationCodeLineEdit")->setPlaceholderText(translated("Reset Code"));
    built(newPasswordLineEdit, "newPasswordLineEdit")->setPlaceholderText(translated("New Password"));
    built(missingVerificationFieldsLabel, "missingVerificationFieldsLabel")->setText(translated("Please fill all fields"));
    built(passwordResetSuccessLabel, "passwordResetSuccessLabel")->setText(translated(
        "You Password was reset successfully. You may now log in to your account."));
    built(changePasswordPushButton, "changePasswordPushButton")->setText(translated("Change My Password"));
    built(closePushButtonB, "closePushButtonB")->setText(translated("Close"));
} // retranslateUi
