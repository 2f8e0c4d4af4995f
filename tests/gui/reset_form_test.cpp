// The password reset form: widget tree, the switch from the request card to
// the new-password card, sizes, style sheets, texts and what the window
// looks like when painted.
#include <gtest/gtest.h>

#include <vector>

#include "gui/reset_form.h"
#include "tests/gui/form_checks.h"

using gui_test::CssRule;
using gui_test::FakeResources;

namespace {

using ResetForm = gui_test::FormWindow<Ui_ForgotPasswordWindow>;

// Shared by the title, translator and retranslate tests. The dash is one non-ASCII character, so
// the literal is decoded as UTF-8 explicitly.
const QString kTitle = QString::fromUtf8("Corvane \u2014 Forgot Password");

// Records the show and hide events of the objects it watches, in order.
class VisibilityLog : public QObject {
public:
    // Entries read "show stateBFrame" or "hide stateAFrame". The list grows until a test clears
    // it.
    QStringList events;
    // Returns false for each event, so the watched widget still handles its own show or hide.
    // Returning true would swallow the event and change the behaviour under test.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) events << "show " + watched->objectName();
        if (event->type() == QEvent::Hide) events << "hide " + watched->objectName();
        return false;
    }
};

}  // namespace

// A main window with a slot that setupUi connects by name. It notes what
// the two cards look like when its slot runs.
class SlotWindow : public QMainWindow {
    Q_OBJECT
public:
    // Borrowed from the form, which owns the frames. Both pointers must be set before the button
    // is clicked, because the slot dereferences them without a check.
    QFrame* state_a = nullptr;
    QFrame* state_b = nullptr;
    // Gets one entry per slot run, so its size also tells how often the slot was called.
    QStringList seen;
public slots:
    // The name must keep Qt's on_<object name>_<signal> pattern. Renaming the slot or the button's
    // object breaks the connection without a compile error. It reads isHidden(), the frame's own
    // flag, so the note doesn't depend on whether the window is on screen.
    void on_haveCodePushButton_clicked() {
        seen << QString("A %1, B %2").arg(state_a->isHidden() ? "hidden" : "shown", state_b->isHidden() ? "hidden" : "shown");
    }
};

// Checks the structure from four sides: names, classes and parents, then the order inside each
// layout, then the spacer members, then which widget holds which top layout.
TEST(ResetForm, BuildsTheWidgetTreeWithEveryObjectNamedAndParented) {
    // Has to exist before build(), so that its record covers whatever the setup loads. The empty
    // record is checked at the end.
    FakeResources resources;
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    QMainWindow* w = f.window.get();

    // Each row gives the member, its object name, its class and its parent's name. A widget's
    // parent is the widget whose layout tree holds it, not the layout: card sits in centerRow but
    // belongs to centralwidget. A nested layout does have its enclosing layout as parent, as
    // centerRow has rootLayout.
    gui_test::expect_objects(w, {
        {ui.centralwidget, "centralwidget", "QWidget", "ForgotPasswordWindow"},
        {ui.rootLayout, "rootLayout", "QVBoxLayout", "centralwidget"},
        {ui.centerRow, "centerRow", "QHBoxLayout", "rootLayout"},
        {ui.card, "card", "QFrame", "centralwidget"},
        {ui.cardCol, "cardCol", "QVBoxLayout", "card"},
        {ui.formCol, "formCol", "QVBoxLayout", "cardCol"},
        {ui.forgotPasswordHeaderLabel, "forgotPasswordHeaderLabel", "QLabel", "card"},
        {ui.credentialsErrorLabel, "credentialsErrorLabel", "QLabel", "card"},
        {ui.stateAFrame, "stateAFrame", "QFrame", "card"},
        {ui.stateACol, "stateACol", "QVBoxLayout", "stateAFrame"},
        {ui.usernameLineEdit, "usernameLineEdit", "QLineEdit", "stateAFrame"},
        {ui.missingUsernameLabel, "missingUsernameLabel", "QLabel", "stateAFrame"},
        {ui.resetRequestConfirmedLabel, "resetRequestConfirmedLabel", "QLabel", "stateAFrame"},
        {ui.sendCodePushButton, "sendCodePushButton", "QPushButton", "stateAFrame"},
        {ui.haveCodePushButton, "haveCodePushButton", "QPushButton", "stateAFrame"},
        {ui.closePushButton, "closePushButton", "QPushButton", "stateAFrame"},
        {ui.stateBFrame, "stateBFrame", "QFrame", "card"},
        {ui.stateBCol, "stateBCol", "QVBoxLayout", "stateBFrame"},
        {ui.usernameVerificationLineEdit, "usernameVerificationLineEdit", "QLineEdit", "stateBFrame"},
        {ui.verificationCodeLineEdit, "verificationCodeLineEdit", "QLineEdit", "stateBFrame"},
        {ui.newPasswordLineEdit, "newPasswordLineEdit", "QLineEdit", "stateBFrame"},
        {ui.missingVerificationFieldsLabel, "missingVerificationFieldsLabel", "QLabel", "stateBFrame"},
        {ui.passwordResetSuccessLabel, "passwordResetSuccessLabel", "QLabel", "stateBFrame"},
        {ui.changePasswordPushButton, "changePasswordPushButton", "QPushButton", "stateBFrame"},
        {ui.closePushButtonB, "closePushButtonB", "QPushButton", "stateBFrame"},
        {ui.statusbar, "statusbar", "QStatusBar", "ForgotPasswordWindow"},
    });

    // Spacers have no object name, so the layout check spells them out by size and by horizontal,
    // then vertical policy. Fixed keeps the 40 pixels of height; the one spacer with Preferred, in
    // stateACol, may grow or shrink.
    const QString gap = "spacer(20x40, Minimum, Fixed)";
    // Lists the items of each layout from first to last, so a changed order fails as well as a
    // missing item. Both state frames share cardCol; a hidden frame takes no room there, which
    // lets either card fill the same place.
    gui_test::expect_layouts(w, {
        {"rootLayout", {"centerRow"}},
        {"centerRow", {"card"}},
        {"cardCol", {"formCol", "stateAFrame", "stateBFrame"}},
        {"formCol", {gap, "forgotPasswordHeaderLabel", gap, "credentialsErrorLabel"}},
        {"stateACol",
         {"usernameLineEdit", "missingUsernameLabel", "resetRequestConfirmedLabel", "spacer(20x40, Minimum, Preferred)",
          "sendCodePushButton", "haveCodePushButton", "closePushButton", gap}},
        {"stateBCol",
         {"usernameVerificationLineEdit", "verificationCodeLineEdit", "newPasswordLineEdit",
          "missingVerificationFieldsLabel", "passwordResetSuccessLabel", "spacer(20x10, Minimum, Fixed)",
          "changePasswordPushButton", "closePushButtonB", gap}},
    });

    // Ties each spacer member to its layout and its index there, counting widgets and spacers
    // together from 0. In stateBCol five widgets come first, so verticalSpacer_5 is at 5; two
    // buttons follow, which puts verticalSpacer_6 at 8.
    gui_test::expect_spacers({
        {ui.verticalSpacer_4, ui.formCol, 0},   {ui.verticalSpacer_2, ui.formCol, 2},
        {ui.verticalSpacer_3, ui.stateACol, 3}, {ui.verticalSpacer_7, ui.stateACol, 7},
        {ui.verticalSpacer_5, ui.stateBCol, 5}, {ui.verticalSpacer_6, ui.stateBCol, 8},
    });
    // Only top layouts appear here. centerRow and formCol are nested in other layouts and aren't
    // set on a widget.
    gui_test::expect_layout_owners({{ui.centralwidget, ui.rootLayout}, {ui.card, ui.cardCol},
                                    {ui.stateAFrame, ui.stateACol}, {ui.stateBFrame, ui.stateBCol}});
    // The form loads no image.
    EXPECT_TRUE(resources.calls().isEmpty());
}

// A controller can name its window before the setup, and that name has to survive. The translator
// test relies on this by building into a window with a different name.
TEST(ResetForm, KeepsAnExistingWindowNameAndNamesAnUnnamedOne) {
    gui_test::expect_window_naming<Ui_ForgotPasswordWindow>("ForgotPasswordWindow");
}

// Covers the state a user first meets: which widgets are visible, how the inputs echo, which
// labels wrap, and that nothing is disabled.
TEST(ResetForm, StartsOnTheRequestCardWithEveryMessageHidden) {
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    // isVisible() is true only if the widget and all its ancestors are shown, so the window has to
    // be on screen before the table below is checked.
    gui_test::render(f.window.get());
    // The last two rows are invisible because their parent stateBFrame is hidden, not through a
    // flag of their own. The switch test finds them visible once the frame is shown.
    const struct {
        QWidget* widget;
        bool visible;
    } visibility[] = {
        {ui.forgotPasswordHeaderLabel, true},       {ui.stateAFrame, true},
        {ui.usernameLineEdit, true},                {ui.sendCodePushButton, true},
        {ui.haveCodePushButton, true},              {ui.closePushButton, true},
        {ui.credentialsErrorLabel, false},          {ui.missingUsernameLabel, false},
        {ui.resetRequestConfirmedLabel, false},     {ui.stateBFrame, false},
        {ui.usernameVerificationLineEdit, false},   {ui.changePasswordPushButton, false},
    };
    for (const auto& v : visibility) EXPECT_EQ(v.widget->isVisible(), v.visible) << v.widget->objectName().toStdString();

    // Only the new password is masked; every input starts empty.
    const struct {
        QLineEdit* edit;
        QLineEdit::EchoMode mode;
    } echoes[] = {{ui.usernameLineEdit, QLineEdit::Normal},
                  {ui.usernameVerificationLineEdit, QLineEdit::Normal},
                  {ui.verificationCodeLineEdit, QLineEdit::Normal},
                  {ui.newPasswordLineEdit, QLineEdit::Password}};
    // The empty check must come before setText. After it, displayText() equals the typed text in
    // Normal mode and consists of mask characters in Password mode. For newPasswordLineEdit both
    // sides of the last comparison are false, so it passes; an unmasked password would make them
    // differ.
    for (const auto& e : echoes) {
        SCOPED_TRACE(e.edit->objectName().toStdString());
        EXPECT_TRUE(e.edit->text().isEmpty());
        EXPECT_EQ(e.edit->echoMode(), e.mode);
        e.edit->setText("s3cret");
        EXPECT_EQ(e.edit->displayText() == "s3cret", e.mode == QLineEdit::Normal);
    }

    // The messages need wrapping because the card is narrow: 391 wide, less 2 x 24 for the root
    // margins and 2 x 32 for the card's, leaves at most 279 pixels for a line.
    for (QLabel* message : {ui.credentialsErrorLabel, ui.missingUsernameLabel, ui.resetRequestConfirmedLabel,
                            ui.missingVerificationFieldsLabel, ui.passwordResetSuccessLabel})
        EXPECT_TRUE(message->wordWrap()) << message->objectName().toStdString();
    EXPECT_FALSE(ui.forgotPasswordHeaderLabel->wordWrap());
    EXPECT_EQ(ui.forgotPasswordHeaderLabel->alignment(), Qt::AlignCenter);
    // The card's border comes from its style sheet, so the frames' own drawing stays off.
    for (QFrame* frame : {ui.card, ui.stateAFrame, ui.stateBFrame}) {
        EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << frame->objectName().toStdString();
        EXPECT_EQ(frame->frameShadow(), QFrame::Plain) << frame->objectName().toStdString();
    }
    // findChildren searches the whole tree, so the widgets on the hidden card are checked too.
    for (QWidget* child : f.window->findChildren<QWidget*>()) EXPECT_TRUE(child->isEnabled());
    EXPECT_TRUE(ui.statusbar->currentMessage().isEmpty());
}

// "I Have My Reset Code" shows state B, then hides state A, before any slot
// of the window runs; it does so again after a controller went back to A.
TEST(ResetForm, HaveCodeButtonSwitchesToTheNewPasswordCard) {
    // The window must be a SlotWindow from the start, since the connection by name is made during
    // build() and looks for the slot on the window.
    gui_test::FormWindow<Ui_ForgotPasswordWindow, SlotWindow> f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    // The frames exist only after build(), and the slot needs them at the first click, so they are
    // handed over in between.
    f.window->state_a = ui.stateAFrame;
    f.window->state_b = ui.stateBFrame;
    // Showing the window first matters twice: a child of a window that isn't visible gets no Show
    // event when shown, and the filters installed afterwards don't record the initial appearance.
    gui_test::render(f.window.get());
    // Declared after f and so destroyed before it. Qt drops an event filter when the filter object
    // dies, so closing the window can't reach a dead log.
    VisibilityLog log;
    ui.stateAFrame->installEventFilter(&log);
    ui.stateBFrame->installEventFilter(&log);

    // The second round proves that the switch isn't used up by the first click.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Drops the events of the way back at the end of the previous round, which would otherwise
        // stand before the two expected ones.
        log.events.clear();
        ui.haveCodePushButton->click();
        // The order counts: B appears before A goes, so there is no moment with neither card
        // shown.
        EXPECT_EQ(log.events, (QStringList{"show stateBFrame", "hide stateAFrame"}));
        // Round 1 reads entry 0 and round 2 entry 1. value() gives an empty string for a missing
        // entry, so a slot that never ran fails here instead of reading out of range.
        EXPECT_EQ(f.window->seen.value(round - 1), "A hidden, B shown");
        EXPECT_TRUE(ui.stateBFrame->isVisible());
        EXPECT_FALSE(ui.stateAFrame->isVisible());
        for (QWidget* shown : std::initializer_list<QWidget*>{ui.usernameVerificationLineEdit, ui.verificationCodeLineEdit,
                                                              ui.newPasswordLineEdit, ui.changePasswordPushButton,
                                                              ui.closePushButtonB})
            EXPECT_TRUE(shown->isVisible()) << shown->objectName().toStdString();
        // Showing the frame doesn't reveal these labels, because each was hidden on its own and
        // stays so until shown explicitly.
        EXPECT_FALSE(ui.missingVerificationFieldsLabel->isVisible());
        EXPECT_FALSE(ui.passwordResetSuccessLabel->isVisible());
        // The controller's way back.
        ui.stateBFrame->hide();
        ui.stateAFrame->show();
    }
    // No other button switches anything.
    for (QPushButton* other : {ui.sendCodePushButton, ui.closePushButton}) other->click();
    EXPECT_TRUE(ui.stateAFrame->isVisible());
    EXPECT_FALSE(ui.stateBFrame->isVisible());
    // One entry for each round; the clicks on the other two buttons added none.
    EXPECT_EQ(f.window->seen.size(), 2);
}

// Checks the configured limits and margins first, then the geometry that results on screen, where
// a layout could still squeeze or stretch things.
TEST(ResetForm, SizesMarginsAndSpacing) {
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    QMainWindow* w = f.window.get();
    // Equal minimum and maximum sizes make the window impossible to resize; the resize further
    // down tests this.
    EXPECT_EQ(w->size(), QSize(391, 600));
    EXPECT_EQ(w->minimumSize(), QSize(391, 600));
    EXPECT_EQ(w->maximumSize(), QSize(391, 600));
    // Qt's QWIDGETSIZE_MAX, the maximum a widget has when no upper limit was set.
    constexpr int kMax = 16777215;
    // Each row holds the minimum, then the maximum size. The buttons' 42 is twice the 21px
    // border-radius in their style sheets, so at minimum height their ends are half circles. A
    // change to one of the two calls for a change to the other.
    gui_test::expect_size_limits(w, {
        {"forgotPasswordHeaderLabel", QSize(0, 0), QSize(kMax, 40)},
        {"usernameLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"usernameVerificationLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"verificationCodeLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"newPasswordLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"sendCodePushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"haveCodePushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"closePushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"changePasswordPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"closePushButtonB", QSize(0, 42), QSize(kMax, kMax)},
        {"card", QSize(0, 0), QSize(kMax, kMax)},
        {"credentialsErrorLabel", QSize(0, 0), QSize(kMax, kMax)},
    });
    // Margins are left, top, right, bottom, followed by the spacing. The rows for centerRow and
    // formCol give no spacing.
    gui_test::expect_margins(w, {
        {"rootLayout", QMargins(24, 24, 24, 24), 16},
        {"cardCol", QMargins(32, 28, 32, 28), 12},
        {"stateACol", QMargins(0, 8, 0, 0), 10},
        {"stateBCol", QMargins(0, 8, 0, 0), 10},
        {"centerRow", QMargins(0, 0, 0, 0)},
        {"formCol", QMargins(0, 0, 0, 0)},
    });

    // On screen, with a header text far too tall for one line: the header
    // stays at most 40 high, the window keeps its size, and the fixed gaps
    // keep their heights.
    ui.forgotPasswordHeaderLabel->setText("Forgot\nyour\nPassword?");
    gui_test::render(w);
    // Qt clamps the request to the maximum size, so 700x900 ends as 391x600. Events are processed
    // before the geometry is read, so that pending layout work is done.
    w->resize(700, 900);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(391, 600));
    EXPECT_LE(ui.forgotPasswordHeaderLabel->height(), 40);
    // verticalSpacer_3 is left out because its Preferred policy lets its height vary with the
    // space available.
    for (QSpacerItem* fixed : {ui.verticalSpacer_4, ui.verticalSpacer_2, ui.verticalSpacer_7})
        EXPECT_EQ(fixed->geometry().height(), 40);
    for (QWidget* button : std::initializer_list<QWidget*>{ui.sendCodePushButton, ui.haveCodePushButton, ui.closePushButton})
        EXPECT_GE(button->height(), 42) << button->objectName().toStdString();
    EXPECT_GE(ui.usernameLineEdit->height(), 40);
    // The gaps on the second card get their real geometry only once that card is visible and laid
    // out, hence the click and the event processing before they are measured.
    ui.haveCodePushButton->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.verticalSpacer_5->geometry().height(), 10);
    EXPECT_EQ(ui.verticalSpacer_6->geometry().height(), 40);
}

// Most sheets are compared character by character, so even a changed space fails. Only the sheet
// of centralwidget is compared rule by rule.
TEST(ResetForm, StyleSheets) {
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    const QString input =
        "QLineEdit{padding:10px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
        "font: 10pt \"Arial Rounded MT\";}QLineEdit:focus{border:1px solid #60A5FA;}";
    const QString red = "QLabel { color: #B91C1C; font: 9pt \"Arial Rounded MT\"; }";
    const QString green = "QLabel { color: #16A34A; font: 9pt \"Arial Rounded MT\"; }";
    const QString teal =
        "QPushButton{background:#1AA3BB;color:white;border:none;border-radius:21px;padding:10px 16px;"
        "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#0F8FA3;}";
    const QString grey =
        "QPushButton{background:#6B7280;color:white;border:none;border-radius:21px;padding:10px 16px;"
        "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#4B5563;}";
    // The frames' sheets select by object name for a reason: QLabel derives from QFrame, so a
    // plain QFrame rule would also apply to the labels inside.
    const struct {
        QWidget* widget;
        QString sheet;
    } exact[] = {
        {ui.card, "QFrame#card{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:16px;}"},
        {ui.forgotPasswordHeaderLabel, "QLabel{color:#6B7280;font: 18pt \"Arial Rounded MT\";}"},
        {ui.credentialsErrorLabel, red},
        {ui.missingUsernameLabel, red},
        {ui.missingVerificationFieldsLabel, red},
        {ui.resetRequestConfirmedLabel, green},
        {ui.passwordResetSuccessLabel, green},
        {ui.stateAFrame, "QFrame#stateAFrame{background:transparent;}"},
        {ui.stateBFrame, "QFrame#stateBFrame{background:transparent;}"},
        {ui.usernameLineEdit, input},
        {ui.usernameVerificationLineEdit, input},
        {ui.verificationCodeLineEdit, input},
        {ui.newPasswordLineEdit, input},
        {ui.sendCodePushButton, teal},
        {ui.changePasswordPushButton, teal},
        {ui.haveCodePushButton,
         "QPushButton{background:transparent;color:#1F2937;border:1px solid #D1D5DB;border-radius:21px;"
         "padding:10px 16px;font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#F3F4F6;}"},
        {ui.closePushButton, grey},
        {ui.closePushButtonB, grey},
    };
    for (const auto& e : exact) EXPECT_EQ(e.widget->styleSheet(), e.sheet) << e.widget->objectName().toStdString();
    // Lists each selector with its declarations. The input rules repeat those of the line edits'
    // own sheets, and in Qt a widget's own sheet wins over an ancestor's, so both places need the
    // same edit.
    gui_test::expect_sheets(f.window.get(), {
        {"centralwidget",
         {{"#centralwidget", {"background:#1AA3BB"}},
          {"#card", {"background:#FFFFFF", "border-radius:16px"}},
          {"QLabel", {"background-color: transparent"}},
          {"QLineEdit",
           {"padding: 10px 12px", "border: 1px solid #D1D5DB", "border-radius: 8px", "background: white",
            "color: #111827", "font: 10pt \"Arial Rounded MT\""}},
          {"QLineEdit:focus", {"border: 1px solid #60A5FA"}}}},
    });
    for (QWidget* plain : std::initializer_list<QWidget*>{f.window.get(), ui.statusbar})
        EXPECT_TRUE(plain->styleSheet().isEmpty()) << plain->objectName().toStdString();
}

TEST(ResetForm, TextsAndTitle) {
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    EXPECT_EQ(f.window->windowTitle(), kTitle);
    // Spells out the UTF-8 bytes of the dash. The comparison above uses the same constant on its
    // expected side and couldn't notice if the constant itself were decoded wrongly.
    EXPECT_EQ(kTitle.toUtf8(), QByteArray("Corvane \xE2\x80\x94 Forgot Password"));
    // Covers the hidden messages as well, as their texts are set during the setup and not when
    // they are shown. The inputs are empty here; their hints are placeholders, checked separately
    // below.
    gui_test::expect_texts(f.window.get(), {
        {"forgotPasswordHeaderLabel", "Forgot your Password?"},
        {"credentialsErrorLabel", "Please enter a Username and a Password"},
        {"missingUsernameLabel", "Please enter an Email or Username"},
        {"resetRequestConfirmedLabel",
         "If this account exists, we've sent a verification code. Please wait 15 minutes before requesting again."},
        {"sendCodePushButton", "Send Me a Reset Code"},
        {"haveCodePushButton", "I Have My Reset Code"},
        {"closePushButton", "Close"},
        {"missingVerificationFieldsLabel", "Please fill all fields"},
        {"passwordResetSuccessLabel", "You Password was reset successfully. You may now log in to your account."},
        {"changePasswordPushButton", "Change My Password"},
        {"closePushButtonB", "Close"},
        {"usernameLineEdit", ""},
        {"usernameVerificationLineEdit", ""},
        {"verificationCodeLineEdit", ""},
        {"newPasswordLineEdit", ""},
    });
    const struct {
        QLineEdit* edit;
        const char* placeholder;
    } placeholders[] = {{ui.usernameLineEdit, "Username or Email Address"},
                        {ui.usernameVerificationLineEdit, "Username or Email Address"},
                        {ui.verificationCodeLineEdit, "Reset Code"},
                        {ui.newPasswordLineEdit, "New Password"}};
    for (const auto& p : placeholders) EXPECT_EQ(p.edit->placeholderText(), p.placeholder);

    // A second call restores the texts and changes nothing else.
    ui.haveCodePushButton->click();
    // Moves the form away from its initial state, so that a retranslation which also reset
    // visibility would be noticed.
    ui.passwordResetSuccessLabel->show();
    ui.passwordResetSuccessLabel->setText("changed");
    const QString sheet = ui.closePushButtonB->styleSheet();
    f.ui.retranslateUi(f.window.get());
    EXPECT_EQ(ui.passwordResetSuccessLabel->text(),
              "You Password was reset successfully. You may now log in to your account.");
    // Uses isHidden() because this test never renders the window: isVisible() would be false for
    // every widget, whatever its own flag.
    EXPECT_FALSE(ui.passwordResetSuccessLabel->isHidden());
    EXPECT_FALSE(ui.stateBFrame->isHidden());
    EXPECT_TRUE(ui.stateAFrame->isHidden());
    EXPECT_EQ(ui.closePushButtonB->styleSheet(), sheet);
}

TEST(ResetForm, TextsGoThroughTheTranslatorUnderTheFormsContext) {
    ResetForm f;
    // Set before build() and different from the translation context, to show that the context is
    // the form's fixed name and not the name of the window.
    f.window->setObjectName("ResetController");
    {
        // Lives only while the form is built. The texts keep their brackets afterwards because the
        // widgets store the translated strings, so "Close" stays "[Close]".
        gui_test::MarkingTranslator translator("ForgotPasswordWindow");
        f.build();
    }
    EXPECT_EQ(f.window->windowTitle(), "[" + kTitle + "]");
    gui_test::expect_texts(f.window.get(), {
        {"forgotPasswordHeaderLabel", "[Forgot your Password?]"},
        {"closePushButton", "[Close]"},
        {"closePushButtonB", "[Close]"},
    });
    EXPECT_EQ(f.ui.verificationCodeLineEdit->placeholderText(), "[Reset Code]");
}

// f is never built and only supplies a bare window. The title needs nothing but that window and is
// set first; the first text that needs a widget then throws MissingWidget.
TEST(ResetForm, RetranslateBeforeSetupSetsOnlyTheTitle) {
    ResetForm f;
    Ui_ForgotPasswordWindow unbuilt;
    EXPECT_THROW(unbuilt.retranslateUi(f.window.get()), gui::MissingWidget);
    EXPECT_EQ(f.window->windowTitle(), kTitle);
}

TEST(ResetForm, PaintsButtonsAndMessagesInTheirColours) {
    ResetForm f;
    f.build();
    const Ui_ForgotPasswordWindow& ui = f.ui;
    QWidget* w = f.window.get();
    // Both messages start hidden and have to be shown before the picture is taken, or there would
    // be no text to sample.
    ui.missingUsernameLabel->show();
    ui.resetRequestConfirmedLabel->show();
    QImage image = gui_test::render(w);
    // Picks a point at mid height, 24 pixels in from the left edge: past the border and before the
    // centred caption. A button starting at x = 50 is sampled at x = 74.
    auto inside = [&](QWidget* widget) {
        const QRect r = gui_test::rect_in(w, widget);
        return QPoint(r.left() + 24, r.center().y());
    };
    // The point (8, 8) lies within the 24-pixel root margin, so it shows the background of
    // centralwidget.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(8, 8), QColor("#1AA3BB")), 2);
    // 20 pixels in from the card's corner is past its 16px rounding and still inside its margins
    // of 32 and 28, so no child covers the point.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(gui_test::rect_in(w, ui.card).topLeft() + QPoint(20, 20)),
                                        QColor("#FFFFFF")), 2);
    const struct {
        QLabel* label;
        QColor text;
    } messages[] = {{ui.forgotPasswordHeaderLabel, QColor("#6B7280")},
                    {ui.missingUsernameLabel, QColor("#B91C1C")},
                    {ui.resetRequestConfirmedLabel, QColor("#16A34A")}};
    // Glyph edges blend into the white card, so the darkest pixel comes closest to the text
    // colour. Thin strokes may never reach the full colour, hence a tolerance of 40 where flat
    // areas get 2.
    for (const auto& m : messages) {
        const QColor darkest = gui_test::darkest_in(image, gui_test::rect_in(w, m.label));
        EXPECT_LE(gui_test::colour_distance(darkest, m.text), 40)
            << m.label->objectName().toStdString() << ": " << gui_test::hex(darkest).toStdString();
    }

    // Each button in its normal colour and under the mouse; the outlined one
    // lets the white card show through until hovered.
    const struct {
        QPushButton* button;
        QColor normal;
        QColor hovered;
    } buttons[] = {
        {ui.sendCodePushButton, QColor("#1AA3BB"), QColor("#0F8FA3")},
        {ui.haveCodePushButton, QColor("#FFFFFF"), QColor("#F3F4F6")},
        {ui.closePushButton, QColor("#6B7280"), QColor("#4B5563")},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.button->objectName().toStdString());
        EXPECT_LE(gui_test::colour_distance(image.pixelColor(inside(b.button)), b.normal), 2)
            << gui_test::hex(image.pixelColor(inside(b.button))).toStdString();
        // The hovered picture is kept apart from image, which still shows every button in its
        // normal state for the next turns of the loop.
        const QImage hovered = gui_test::render_hovered(w, b.button);
        EXPECT_LE(gui_test::colour_distance(hovered.pixelColor(inside(b.button)), b.hovered), 2)
            << gui_test::hex(hovered.pixelColor(inside(b.button))).toStdString();
    }

    // The input with the keyboard focus has a blue border, the others grey.
    w->activateWindow();
    // A widget has the keyboard focus only while its window is active, so the window is activated
    // first and the events are processed before the check.
    ui.usernameLineEdit->setFocus();
    QCoreApplication::processEvents();
    // Stops the test here if the focus was not given, since the border colour below would then say
    // nothing about the style sheet.
    ASSERT_TRUE(ui.usernameLineEdit->hasFocus());
    // The earlier picture was taken before the focus changed, so a new one is needed.
    image = w->grab().toImage();
    const QRect input = gui_test::rect_in(w, ui.usernameLineEdit);
    // The leftmost column is the 1px border itself; mid height keeps the sample clear of the 8px
    // rounded corners.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(input.left(), input.center().y()), QColor("#60A5FA")), 2);
    ui.haveCodePushButton->click();
    image = gui_test::render(w);
    const QRect other = gui_test::rect_in(w, ui.verificationCodeLineEdit);
    // Hiding the first card takes the focus from its input, and Qt may pass it on. The grey border
    // is expected only if it did not land on this one.
    ASSERT_FALSE(ui.verificationCodeLineEdit->hasFocus());
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(other.left(), other.center().y()), QColor("#D1D5DB")), 2);
    // The buttons of the second card can be sampled only now, as they were hidden in the first
    // picture.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(inside(ui.changePasswordPushButton)), QColor("#1AA3BB")), 2);
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(inside(ui.closePushButtonB)), QColor("#6B7280")), 2);
}

#include "reset_form_test.moc"
