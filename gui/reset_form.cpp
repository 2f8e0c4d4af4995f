#include "gui/reset_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QSize>
#include <QtWidgets/QSizePolicy>

#include "gui/form_support.h"

namespace {

const char *const kSuccessSheet = "QLabel { color: #16A34A; font: 9pt \"Arial Rounded MT\"; }";
const char *const kOutlinedButtonSheet =
    "QPushButton{background:transparent;color:#1F2937;border:1px solid #D1D5DB;border-radius:21px;"
    "padding:10px 16px;font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#F3F4F6;}";

QString translated(const char *source)
{
    return QCoreApplication::translate("ForgotPasswordWindow", source, nullptr);
}

} // namespace

void Ui_ForgotPasswordWindow::setupUi(QMainWindow *ForgotPasswordWindow)
{
    if (ForgotPasswordWindow->objectName().isEmpty())
        ForgotPasswordWindow->setObjectName("ForgotPasswordWindow");
    ForgotPasswordWindow->resize(391, 600);
    ForgotPasswordWindow->setMinimumSize(QSize(391, 600));
    ForgotPasswordWindow->setMaximumSize(QSize(391, 600));
    centralwidget = new QWidget(ForgotPasswordWindow);
    centralwidget->setObjectName("centralwidget");
    centralwidget->setStyleSheet(QString::fromUtf8(gui::sheets::kCardPage));
    rootLayout = new QVBoxLayout(centralwidget);
    rootLayout->setSpacing(16);
    rootLayout->setObjectName("rootLayout");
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
    formCol = new QVBoxLayout();
    formCol->setObjectName("formCol");
    verticalSpacer_4 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    formCol->addItem(verticalSpacer_4);

    forgotPasswordHeaderLabel = new QLabel(card);
    forgotPasswordHeaderLabel->setObjectName("forgotPasswordHeaderLabel");
    forgotPasswordHeaderLabel->setMaximumSize(QSize(16777215, 40));
    forgotPasswordHeaderLabel->setStyleSheet(QString::fromUtf8("QLabel{color:#6B7280;font: 18pt \"Arial Rounded MT\";}"));
    forgotPasswordHeaderLabel->setAlignment(Qt::AlignCenter);

    formCol->addWidget(forgotPasswordHeaderLabel);

    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    formCol->addItem(verticalSpacer_2);

    credentialsErrorLabel = new QLabel(card);
    credentialsErrorLabel->setObjectName("credentialsErrorLabel");
    credentialsErrorLabel->setVisible(false);
    credentialsErrorLabel->setStyleSheet(QString::fromUtf8(gui::sheets::kErrorLine));
    credentialsErrorLabel->setWordWrap(true);

    formCol->addWidget(credentialsErrorLabel);


    cardCol->addLayout(formCol);

    stateAFrame = new QFrame(card);
    stateAFrame->setObjectName("stateAFrame");
    stateAFrame->setVisible(true);
    stateAFrame->setStyleSheet(QString::fromUtf8("QFrame#stateAFrame{background:transparent;}"));
    stateAFrame->setFrameShape(QFrame::NoFrame);
    stateACol = new QVBoxLayout(stateAFrame);
    stateACol->setSpacing(10);
    stateACol->setObjectName("stateACol");
    stateACol->setContentsMargins(0, 8, 0, 0);
    usernameLineEdit = new QLineEdit(stateAFrame);
    usernameLineEdit->setObjectName("usernameLineEdit");
    usernameLineEdit->setMinimumSize(QSize(0, 40));
    usernameLineEdit->setStyleSheet(QString::fromUtf8(gui::sheets::kCardInput));

    stateACol->addWidget(usernameLineEdit);

    missingUsernameLabel = new QLabel(stateAFrame);
    missingUsernameLabel->setObjectName("missingUsernameLabel");
    missingUsernameLabel->setVisible(false);
    missingUsernameLabel->setStyleSheet(QString::fromUtf8(gui::sheets::kErrorLine));
    missingUsernameLabel->setWordWrap(true);

    stateACol->addWidget(missingUsernameLabel);

    resetRequestConfirmedLabel = new QLabel(stateAFrame);
    resetRequestConfirmedLabel->setObjectName("resetRequestConfirmedLabel");
    resetRequestConfirmedLabel->setVisible(false);
    resetRequestConfirmedLabel->setStyleSheet(QString::fromUtf8(kSuccessSheet));
    resetRequestConfirmedLabel->setWordWrap(true);

    stateACol->addWidget(resetRequestConfirmedLabel);

    verticalSpacer_3 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Preferred);

    stateACol->addItem(verticalSpacer_3);

    sendCodePushButton = new QPushButton(stateAFrame);
    sendCodePushButton->setObjectName("sendCodePushButton");
    sendCodePushButton->setMinimumSize(QSize(0, 42));
    sendCodePushButton->setStyleSheet(QString::fromUtf8(gui::sheets::kTealPill));

    stateACol->addWidget(sendCodePushButton);

    haveCodePushButton = new QPushButton(stateAFrame);
    haveCodePushButton->setObjectName("haveCodePushButton");
    haveCodePushButton->setMinimumSize(QSize(0, 42));
    haveCodePushButton->setStyleSheet(QString::fromUtf8(kOutlinedButtonSheet));

    stateACol->addWidget(haveCodePushButton);

    closePushButton = new QPushButton(stateAFrame);
    closePushButton->setObjectName("closePushButton");
    closePushButton->setMinimumSize(QSize(0, 42));
    closePushButton->setStyleSheet(QString::fromUtf8(gui::sheets::kGreyPill));

    stateACol->addWidget(closePushButton);

    verticalSpacer_7 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    stateACol->addItem(verticalSpacer_7);


    cardCol->addWidget(stateAFrame);

    stateBFrame = new QFrame(card);
    stateBFrame->setObjectName("stateBFrame");
    stateBFrame->setVisible(false);
    stateBFrame->setStyleSheet(QString::fromUtf8("QFrame#stateBFrame{background:transparent;}"));
    stateBFrame->setFrameShape(QFrame::NoFrame);
    stateBCol = new QVBoxLayout(stateBFrame);
    stateBCol->setSpacing(10);
    stateBCol->setObjectName("stateBCol");
    stateBCol->setContentsMargins(0, 8, 0, 0);
    usernameVerificationLineEdit = new QLineEdit(stateBFrame);
    usernameVerificationLineEdit->setObjectName("usernameVerificationLineEdit");
    usernameVerificationLineEdit->setMinimumSize(QSize(0, 40));
    usernameVerificationLineEdit->setStyleSheet(QString::fromUtf8(gui::sheets::kCardInput));

    stateBCol->addWidget(usernameVerificationLineEdit);

    verificationCodeLineEdit = new QLineEdit(stateBFrame);
    verificationCodeLineEdit->setObjectName("verificationCodeLineEdit");
    verificationCodeLineEdit->setMinimumSize(QSize(0, 40));
    verificationCodeLineEdit->setStyleSheet(QString::fromUtf8(gui::sheets::kCardInput));

    stateBCol->addWidget(verificationCodeLineEdit);

    newPasswordLineEdit = new QLineEdit(stateBFrame);
    newPasswordLineEdit->setObjectName("newPasswordLineEdit");
    newPasswordLineEdit->setMinimumSize(QSize(0, 40));
    newPasswordLineEdit->setStyleSheet(QString::fromUtf8(gui::sheets::kCardInput));
    newPasswordLineEdit->setEchoMode(QLineEdit::Password);

    stateBCol->addWidget(newPasswordLineEdit);

    missingVerificationFieldsLabel = new QLabel(stateBFrame);
    missingVerificationFieldsLabel->setObjectName("missingVerificationFieldsLabel");
    missingVerificationFieldsLabel->setVisible(false);
    missingVerificationFieldsLabel->setStyleSheet(QString::fromUtf8(gui::sheets::kErrorLine));
    missingVerificationFieldsLabel->setWordWrap(true);

    stateBCol->addWidget(missingVerificationFieldsLabel);

    passwordResetSuccessLabel = new QLabel(stateBFrame);
    passwordResetSuccessLabel->setObjectName("passwordResetSuccessLabel");
    passwordResetSuccessLabel->setVisible(false);
    passwordResetSuccessLabel->setStyleSheet(QString::fromUtf8(kSuccessSheet));
    passwordResetSuccessLabel->setWordWrap(true);

    stateBCol->addWidget(passwordResetSuccessLabel);

    verticalSpacer_5 = new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);

    stateBCol->addItem(verticalSpacer_5);

    changePasswordPushButton = new QPushButton(stateBFrame);
    changePasswordPushButton->setObjectName("changePasswordPushButton");
    changePasswordPushButton->setMinimumSize(QSize(0, 42));
    changePasswordPushButton->setStyleSheet(QString::fromUtf8(gui::sheets::kTealPill));

    stateBCol->addWidget(changePasswordPushButton);

    closePushButtonB = new QPushButton(stateBFrame);
    closePushButtonB->setObjectName("closePushButtonB");
    closePushButtonB->setMinimumSize(QSize(0, 42));
    closePushButtonB->setStyleSheet(QString::fromUtf8(gui::sheets::kGreyPill));

    stateBCol->addWidget(closePushButtonB);

    verticalSpacer_6 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);

    stateBCol->addItem(verticalSpacer_6);


    cardCol->addWidget(stateBFrame);


    centerRow->addWidget(card);


    rootLayout->addLayout(centerRow);

    ForgotPasswordWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(ForgotPasswordWindow);
    statusbar->setObjectName("statusbar");
    ForgotPasswordWindow->setStatusBar(statusbar);

    retranslateUi(ForgotPasswordWindow);
    // "I Have My Reset Code": state B comes in first, then state A goes.
    QObject::connect(haveCodePushButton, &QPushButton::clicked, stateBFrame, &QFrame::show);
    QObject::connect(haveCodePushButton, &QPushButton::clicked, stateAFrame, &QFrame::hide);

    QMetaObject::connectSlotsByName(ForgotPasswordWindow);
} // setupUi

void Ui_ForgotPasswordWindow::retranslateUi(QMainWindow *ForgotPasswordWindow)
{
    using gui::built;
    ForgotPasswordWindow->setWindowTitle(translated("Corvane \342\200\224 Forgot Password"));
    built(forgotPasswordHeaderLabel, "forgotPasswordHeaderLabel")->setText(translated("Forgot your Password?"));
    built(credentialsErrorLabel, "credentialsErrorLabel")->setText(translated("Please enter a Username and a Password"));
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
