// The sign-in form: widget tree, start state of both cards, sizes, style
// sheets, texts, the terms link and what the window looks like when painted.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QImageReader>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QUrl>

#include <stdexcept>

#include "settings/constants.h"
#include "gui/login_form.h"
#include "tests/gui/form_checks.h"

using gui_test::CssRule;
using gui_test::FakeResources;

namespace {

using LoginForm = gui_test::FormWindow<Ui_LoginWindow>;

// The em dash is given as an escape and decoded with fromUtf8, so the string holds the single
// character U+2014. TextsAndTitle compares it with its raw bytes as well, since a title checked
// only against this constant would not show a wrong decoding here.
const QString kTitle = QString::fromUtf8("Corvane \u2014 Login");
// The terms text expected for the site address the settings hold when no test has replaced it.
// TextsAndTitle and the translator test use it without setting an address, so they fail if another
// test leaves a different one behind.
const QString kDefaultAnchor =
    "<html><head/><body><a href=\"https://pelmora.com/terms-of-service/\" style=\"color:#1AA3BB;\">"
    "Terms and Conditions</a></body></html>";

// Sets one setting for as long as it lives; the value before comes back.
class ScopedSetting {
public:
    // The members are initialised in the order they are declared, before the body runs, so the old
    // value is read before set() replaces it. Moving the set() call into the initialiser list
    // ahead of previous_ would save the new value instead.
    ScopedSetting(const char* name, const host::Value& value)
        : name_(name), had_(settings::Constants::has(name)), previous_(settings::Constants::get_or(name, host::Value())) {
        settings::Constants::set(name_, value);
    }
    // Runs when the scope is left by any route, including the early return of a failed ASSERT. A
    // setting that did not exist before is removed again rather than written back as an empty
    // value, so has() gives the same answer as before.
    ~ScopedSetting() {
        if (had_)
            settings::Constants::set(name_, previous_);
        else
            settings::Constants::unset(name_);
    }

private:
    // Just the pointer is kept and the destructor uses it again, so the name handed in has to
    // outlive the object. A string literal or a constant does; the data of a temporary string
    // would not.
    const char* name_;
    // Kept apart from previous_ because get_or() hands back an empty host::Value when the setting
    // is missing, and that alone would not tell a missing setting from one stored empty.
    bool had_;
    // Means something only while had_ is true; otherwise it is the empty default passed to
    // get_or() and the destructor ignores it.
    host::Value previous_;
};

}  // namespace

// A main window whose slots setupUi connects by name.
class SlotWindow : public QMainWindow {
    Q_OBJECT
public:
    // Both counters start at zero and are raised by the slots below, so a test can tell a button
    // that is not connected (0) from one connected twice (2 after a single click).
    int logins = 0;
    int forgotten = 0;
public slots:
    // Qt's connection by name looks for slots spelled on_, object name, underscore, signal. The
    // name therefore has to match the object name given in setupUi exactly; renaming either side
    // alone leaves the counter at zero.
    void on_loginPushButton_clicked() { ++logins; }
    void on_forgotPasswordButton_clicked() { ++forgotten; }
};

// Stands in for the system's browser: records what a link would open.
class BrowserStub : public QObject {
    Q_OBJECT
public:
    // QDesktopServices keeps one handler per scheme and calls the named slot instead of starting a
    // program. Besides https, the schemes that should never become a link are registered too, so a
    // link made from one of them by mistake is recorded as a failure and not opened on the machine
    // running the test.
    BrowserStub() {
        for (const char* scheme : {"https", "http", "javascript", "file"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // The handlers belong to the whole process and not to this object, so the same four schemes
    // are given back here. The two lists have to stay alike, or a scheme stays registered after
    // the test that needed it.
    ~BrowserStub() override {
        for (const char* scheme : {"https", "http", "javascript", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    // Addresses in the order they were opened. An empty list is itself a result: it means the
    // click reached no link with one of the registered schemes.
    QList<QUrl> opened;
public slots:
    // Called by its name through Qt's meta-object system, so it has to remain a slot that takes a
    // QUrl and keep the name passed to setUrlHandler().
    void open(const QUrl& url) { opened << url; }
};

TEST(LoginForm, BuildsTheWidgetTreeWithEveryObjectNamedAndParented) {
    // Declared before the form so that lookups made during build() go to the fake, and destroyed
    // after it because locals are destroyed in reverse order.
    FakeResources resources;
    LoginForm f;
    f.build();
    const Ui_LoginWindow& ui = f.ui;
    QMainWindow* w = f.window.get();

    // Each row gives the member, its object name, its class and its parent's name. Widgets have
    // the frame as parent even when they sit in a nested layout, while a nested layout has the
    // outer layout: usernameLineEdit is placed in formCol but belongs to stateAFrame, and formCol
    // belongs to stateACol.
    gui_test::expect_objects(w, {
        {ui.centralwidget, "centralwidget", "QWidget", "LoginWindow"},
        {ui.rootLayout, "rootLayout", "QVBoxLayout", "centralwidget"},
        {ui.centerRow, "centerRow", "QHBoxLayout", "rootLayout"},
        {ui.card, "card", "QFrame", "centralwidget"},
        {ui.cardCol, "cardCol", "QVBoxLayout", "card"},
        {ui.logoLabel, "logoLabel", "QLabel", "card"},
        {ui.stateAFrame, "stateAFrame", "QFrame", "card"},
        {ui.stateACol, "stateACol", "QVBoxLayout", "stateAFrame"},
        {ui.subtitleLabel, "subtitleLabel", "QLabel", "stateAFrame"},
        {ui.formCol, "formCol", "QVBoxLayout", "stateACol"},
        {ui.usernameLineEdit, "usernameLineEdit", "QLineEdit", "stateAFrame"},
        {ui.passwordLineEdit, "passwordLineEdit", "QLineEdit", "stateAFrame"},
        {ui.credentialsErrorLabel, "credentialsErrorLabel", "QLabel", "stateAFrame"},
        {ui.forgotPasswordButton, "forgotPasswordButton", "QPushButton", "stateAFrame"},
        {ui.optionsRow, "optionsRow", "QHBoxLayout", "formCol"},
        {ui.rememberCheckBox, "rememberCheckBox", "QCheckBox", "stateAFrame"},
        {ui.agreeRow, "agreeRow", "QHBoxLayout", "formCol"},
        {ui.termsCheckBox, "termsCheckBox", "QCheckBox", "stateAFrame"},
        {ui.termsLinkLabel, "termsLinkLabel", "QLabel", "stateAFrame"},
        {ui.termsErrorLabel, "termsErrorLabel", "QLabel", "stateAFrame"},
        {ui.loginPushButton, "loginPushButton", "QPushButton", "stateAFrame"},
        {ui.stateBFrame, "stateBFrame", "QFrame", "card"},
        {ui.stateBCol, "stateBCol", "QVBoxLayout", "stateBFrame"},
        {ui.newPasswordSubtitleLabel, "newPasswordSubtitleLabel", "QLabel", "stateBFrame"},
        {ui.formCol1, "formCol1", "QVBoxLayout", "stateBCol"},
        {ui.newPasswordLineEdit, "newPasswordLineEdit", "QLineEdit", "stateBFrame"},
        {ui.confirmNewPasswordLineEdit, "confirmNewPasswordLineEdit", "QLineEdit", "stateBFrame"},
        {ui.newPasswordErrorLabel, "newPasswordErrorLabel", "QLabel", "stateBFrame"},
        {ui.setPasswordPushButton, "setPasswordPushButton", "QPushButton", "stateBFrame"},
        {ui.backPushButton, "backPushButton", "QPushButton", "stateBFrame"},
        {ui.versionLabel, "versionLabel", "QLabel", "card"},
        {ui.statusbar, "statusbar", "QStatusBar", "LoginWindow"},
    });

    // The text form of a spacer: width and height, then the horizontal and the vertical policy. A
    // fixed vertical policy keeps these gaps 20 pixels high when there is height to spare.
    const QString gap = "spacer(20x20, Minimum, Fixed)";
    // Items are listed in layout order, which is the order on screen. A nested layout appears by
    // name in its parent's row and has a row of its own, so moving a widget from one layout to
    // another changes two rows.
    gui_test::expect_layouts(w, {
        {"rootLayout", {"centerRow"}},
        {"centerRow", {"card"}},
        {"cardCol", {gap, "logoLabel", gap, "stateAFrame", "stateBFrame", "versionLabel"}},
        {"stateACol", {"subtitleLabel", "formCol"}},
        {"formCol",
         {"usernameLineEdit", "passwordLineEdit", "credentialsErrorLabel", "forgotPasswordButton", "optionsRow",
          "agreeRow", "termsErrorLabel", gap, "loginPushButton"}},
        {"optionsRow", {"rememberCheckBox", "spacer(20x20, Expanding, Minimum)"}},
        {"agreeRow", {"termsCheckBox", "termsLinkLabel", "spacer(8x20, Expanding, Minimum)"}},
        {"stateBCol", {"newPasswordSubtitleLabel", "formCol1"}},
        {"formCol1",
         {"newPasswordLineEdit", "confirmNewPasswordLineEdit", "newPasswordErrorLabel", gap, "setPasswordPushButton",
          "backPushButton"}},
    });

    // Spacers are not QObjects and carry no name, so each member is matched by its place in the
    // layout, counted from 0. In formCol seven entries, from usernameLineEdit to termsErrorLabel,
    // come first, which puts verticalSpacer at index 7.
    gui_test::expect_spacers({
        {ui.verticalSpacer_2, ui.cardCol, 0}, {ui.verticalSpacer_3, ui.cardCol, 2}, {ui.spOpt, ui.optionsRow, 1},
        {ui.spAgree, ui.agreeRow, 2},         {ui.verticalSpacer, ui.formCol, 7},   {ui.verticalSpacer_4, ui.formCol1, 3},
    });
    // Pairs a widget with the layout installed on it. The nested layouts centerRow, formCol,
    // optionsRow, agreeRow and formCol1 are missing here because they are managed by another
    // layout and not set on a widget.
    gui_test::expect_layout_owners({{ui.centralwidget, ui.rootLayout}, {ui.card, ui.cardCol},
                                    {ui.stateAFrame, ui.stateACol}, {ui.stateBFrame, ui.stateBCol}});
}

TEST(LoginForm, KeepsAnExistingWindowNameAndNamesAnUnnamedOne) {
    gui_test::expect_window_naming<Ui_LoginWindow>("LoginWindow");
}

TEST(LoginForm, StartsOnTheSignInCardWithErrorsHiddenAndPasswordsMasked) {
    FakeResources resources;
    LoginForm f;
    f.build();
    const Ui_LoginWindow& ui = f.ui;
    // isVisible() is true only when the widget and all its ancestors are shown, so without showing
    // the window first the rows expecting true would fail and the others would pass for the wrong
    // reason.
    gui_test::render(f.window.get());

    // A false here can have two causes: the widget is hidden itself, like the error labels, or its
    // frame is hidden, like newPasswordLineEdit inside stateBFrame. The switch to state B further
    // down tells the two apart.
    const struct {
        QWidget* widget;
        bool visible;
    } visibility[] = {
        {ui.stateAFrame, true},           {ui.subtitleLabel, true},         {ui.usernameLineEdit, true},
        {ui.passwordLineEdit, true},      {ui.forgotPasswordButton, true},  {ui.rememberCheckBox, true},
        {ui.termsCheckBox, true},         {ui.termsLinkLabel, true},        {ui.loginPushButton, true},
        {ui.logoLabel, true},             {ui.versionLabel, true},          {ui.credentialsErrorLabel, false},
        {ui.termsErrorLabel, false},      {ui.stateBFrame, false},          {ui.newPasswordLineEdit, false},
        {ui.newPasswordErrorLabel, false}, {ui.setPasswordPushButton, false},
    };
    for (const auto& v : visibility) EXPECT_EQ(v.widget->isVisible(), v.visible) << v.widget->objectName().toStdString();

    // Showing state B (the controller's switch) brings its inputs and buttons
    // but not its error line.
    ui.stateAFrame->hide();
    // Showing a frame also shows those children that were not hidden on their own account. No
    // child is shown by hand here, so an input that setupUi had hidden separately would be caught.
    ui.stateBFrame->show();
    QCoreApplication::processEvents();
    // The element type is written out because the entries are labels, inputs and buttons; a plain
    // braced list of different pointer types has no common type for the loop to deduce.
    for (QWidget* shown : std::initializer_list<QWidget*>{ui.newPasswordSubtitleLabel, ui.newPasswordLineEdit,
                                                          ui.confirmNewPasswordLineEdit, ui.setPasswordPushButton,
                                                          ui.backPushButton})
        EXPECT_TRUE(shown->isVisible()) << shown->objectName().toStdString();
    EXPECT_FALSE(ui.newPasswordErrorLabel->isVisible());

    // Password inputs show mask characters from the start; the user name is
    // shown as typed. Every input starts empty.
    const struct {
        QLineEdit* edit;
        QLineEdit::EchoMode mode;
    } echoes[] = {{ui.usernameLineEdit, QLineEdit::Normal},
                  {ui.passwordLineEdit, QLineEdit::Password},
                  {ui.newPasswordLineEdit, QLineEdit::Password},
                  {ui.confirmNewPasswordLineEdit, QLineEdit::Password}};
    for (const auto& e : echoes) {
        SCOPED_TRACE(e.edit->objectName().toStdString());
        // Checked before setText() below puts a value in, because after that the start state of
        // the input is gone.
        EXPECT_TRUE(e.edit->text().isEmpty());
        EXPECT_EQ(e.edit->echoMode(), e.mode);
        e.edit->setText("s3cret");
        // Compares two truth values, so it fails both ways: when a password input shows what was
        // typed, and when the user name input hides it. For a masked input displayText() gives one
        // mask character per letter, six for this text.
        EXPECT_EQ(e.edit->displayText() == "s3cret", e.mode == QLineEdit::Normal);
    }

    EXPECT_TRUE(ui.rememberCheckBox->isChecked());
    EXPECT_TRUE(ui.termsCheckBox->isChecked());
    EXPECT_EQ(ui.termsLinkLabel->textFormat(), Qt::RichText);
    // With this set, QLabel passes a clicked link to QDesktopServices, which is the path the terms
    // link test follows with its BrowserStub. Without it the label would emit linkActivated and
    // open nothing.
    EXPECT_TRUE(ui.termsLinkLabel->openExternalLinks());
    EXPECT_TRUE(ui.newPasswordErrorLabel->wordWrap());
    EXPECT_FALSE(ui.credentialsErrorLabel->wordWrap());
    EXPECT_EQ(ui.versionLabel->alignment(), Qt::AlignCenter);
    // Scaled contents stretch the picture to the label's size without keeping its proportions; the
    // test of the stretched logo depends on this flag.
    EXPECT_TRUE(ui.logoLabel->hasScaledContents());
    for (QFrame* frame : {ui.card, ui.stateAFrame, ui.stateBFrame})
        EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << frame->objectName().toStdString();
    // findChildren() searches the whole tree, so the hidden widgets of state B are covered as
    // well. isEnabled() does not depend on visibility, which is why the form can be asked before
    // or after showing it.
    for (QWidget* child : f.window->findChildren<QWidget*>()) EXPECT_TRUE(child->isEnabled());
    EXPECT_TRUE(ui.statusbar->currentMessage().isEmpty());
}

TEST(LoginForm, SizesMarginsAndSpacing) {
    FakeResources resources;
    LoginForm f;
    f.build();
    const Ui_LoginWindow& ui = f.ui;
    QMainWindow* w = f.window.get();
    // Minimum, maximum and current size are equal, which is what makes the window fixed. Checking
    // the size alone would pass for a window the user can still resize.
    EXPECT_EQ(w->size(), QSize(391, 600));
    EXPECT_EQ(w->minimumSize(), QSize(391, 600));
    EXPECT_EQ(w->maximumSize(), QSize(391, 600));
    // Qt's own default for a widget's maximum width and height, in effect no limit. A row using it
    // states that setupUi has left that side unrestricted.
    constexpr int kMax = 16777215;
    // Each row gives the name, the minimum and the maximum. A minimum such as 0 by 40 restrains
    // the height and leaves the width to the layout, while equal values, as for the logo, fix both
    // sides.
    gui_test::expect_size_limits(w, {
        {"logoLabel", QSize(275, 65), QSize(275, 65)},
        {"usernameLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"passwordLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"newPasswordLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"confirmNewPasswordLineEdit", QSize(0, 40), QSize(kMax, kMax)},
        {"loginPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"setPasswordPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"backPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"card", QSize(0, 0), QSize(kMax, kMax)},
        {"termsLinkLabel", QSize(0, 0), QSize(kMax, kMax)},
    });
    // The margins are in Qt's order: left, top, right, bottom. The two state columns therefore get
    // 8 pixels above their content and nothing on the other sides; the number after the margins is
    // the spacing.
    gui_test::expect_margins(w, {
        {"rootLayout", QMargins(24, 24, 24, 24)},
        {"cardCol", QMargins(32, 32, 32, 32)},
        {"stateACol", QMargins(0, 8, 0, 0), 10},
        {"stateBCol", QMargins(0, 8, 0, 0), 10},
        {"formCol", QMargins(0, 0, 0, 0)},
        {"formCol1", QMargins(0, 0, 0, 0)},
    });

    // Laid out on screen: the window cannot grow, the logo keeps its box,
    // the expanding spacers take the rest of their rows.
    gui_test::render(w);
    // QWidget::resize() keeps the requested size within the minimum and maximum, so asking for 800
    // by 900 has to end at 391 by 600 again.
    w->resize(800, 900);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(391, 600));
    EXPECT_EQ(ui.logoLabel->size(), QSize(275, 65));
    // Inputs have a minimum height but no maximum, so the layout may make them taller; an exact
    // comparison would depend on the font and style of the platform.
    for (QWidget* input : std::initializer_list<QWidget*>{ui.usernameLineEdit, ui.passwordLineEdit})
        EXPECT_GE(input->height(), 40);
    EXPECT_GE(ui.loginPushButton->height(), 42);
    // The spacer reaching the right edge of its row shows that it takes the spare width, which
    // keeps the check box at the left.
    EXPECT_EQ(ui.spOpt->geometry().right(), ui.optionsRow->geometry().right());
    EXPECT_EQ(ui.spAgree->geometry().right(), ui.agreeRow->geometry().right());
    // QRect::right() is the last column inside the rectangle, so a neighbour that touches it
    // starts one further on: a label covering columns 100 to 219 puts the spacer at 220. The check
    // fails if any gap lies between them.
    EXPECT_EQ(ui.spAgree->geometry().left(), ui.termsLinkLabel->geometry().right() + 1);
    // The label is exactly as wide as its text needs. This matters for clicking too, because the
    // middle of the label then lies on the link and not on empty space beside it.
    EXPECT_EQ(ui.termsLinkLabel->width(), ui.termsLinkLabel->sizeHint().width());
}

TEST(LoginForm, StyleSheets) {
    FakeResources resources;
    LoginForm f;
    f.build();
    const Ui_LoginWindow& ui = f.ui;

    // The one-line sheets, exactly as they are set.
    const QString input =
        "QLineEdit{padding:10px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
        "font: 10pt \"Arial Rounded MT\";}QLineEdit:focus{border:1px solid #60A5FA;}";
    const QString error = "QLabel { color: #B91C1C; font: 9pt \"Arial Rounded MT\"; }";
    // A sheet without a selector applies to the widget it is set on and its children. That
    // suffices for a label, which has none here.
    const QString subtitle = "color:#6B7280;font: 10pt \"Arial Rounded MT\";";
    const QString teal =
        "QPushButton{background:#1AA3BB;color:white;border:none;border-radius:21px;padding:10px 16px;"
        "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#0F8FA3;}";
    // These are compared character by character, so a changed blank counts as a difference.
    // confirmNewPasswordLineEdit is missing from the list because its sheet is checked rule by
    // rule further down, with the same declarations as the other inputs.
    const struct {
        QWidget* widget;
        QString sheet;
    } exact[] = {
        {ui.card, "QFrame#card{background:#FFFFFF;border-radius:16px;border:1px solid #E5E7EB;}"},
        {ui.logoLabel, "color:#111827;font: 18pt \"Arial Rounded MT\";"},
        {ui.stateAFrame, "QFrame#stateAFrame{background:transparent;}"},
        {ui.stateBFrame, "QFrame#stateBFrame{background:transparent;}"},
        {ui.subtitleLabel, subtitle},
        {ui.newPasswordSubtitleLabel, subtitle},
        {ui.usernameLineEdit, input},
        {ui.passwordLineEdit, input},
        {ui.newPasswordLineEdit, input},
        {ui.credentialsErrorLabel, error},
        {ui.termsErrorLabel, error},
        {ui.newPasswordErrorLabel, error},
        {ui.termsLinkLabel, "QLabel{color:#1AA3BB;font: 10pt \"Arial Rounded MT\";}"},
        {ui.loginPushButton, teal},
        {ui.setPasswordPushButton, teal},
        {ui.backPushButton,
         "QPushButton{background:#6B7280;color:white;border:none;border-radius:21px;padding:10px 16px;"
         "font: 11pt \"Arial Rounded MT\";}QPushButton:hover{background:#4B5563;}"},
        {ui.versionLabel, "color:#9CA3AF;font: 9pt \"Arial Rounded MT\";"},
    };
    for (const auto& e : exact) EXPECT_EQ(e.widget->styleSheet(), e.sheet) << e.widget->objectName().toStdString();

    const QStringList font10 = {"font: 10pt \"Arial Rounded MT\""};
    const std::vector<CssRule> check_box = {{"QCheckBox", font10}};
    // The remaining sheets are compared as lists of rules, each a selector with its declarations,
    // and not as one string. The sheet of centralwidget also reaches the widgets below it, so a
    // rule changed there can alter buttons and inputs that have sheets of their own.
    gui_test::expect_sheets(f.window.get(), {
        {"centralwidget",
         {{"#centralwidget", {"background:#1AA3BB"}},
          {"#card", {"background:#FFFFFF", "border-radius:16px"}},
          {"QLabel", {"background-color: transparent"}},
          {"QLineEdit",
           {"padding: 10px 12px", "border: 1px solid #D1D5DB", "border-radius: 8px", "background: white",
            "color: #111827", "font: 10pt \"Arial Rounded MT\""}},
          {"QLineEdit:focus", {"border: 1px solid #60A5FA"}},
          {"QPushButton#loginPushButton",
           {"background:#1AA3BB", "color:white", "border:none", "border-radius:21px", "padding:10px 16px",
            "font: 11pt \"Arial Rounded MT\""}},
          {"QPushButton#loginPushButton:hover", {"background:#0F8FA3"}},
          {"QPushButton#forgotPasswordButton",
           {"background: transparent", "color:#1AA3BB", "border:none", "padding:10px 16px",
            "font: 10pt \"Arial Rounded MT\"", "text-align:left"}},
          {"QPushButton#forgotPasswordButton:hover", {"text-decoration: underline", "color:#0F8FA3"}}}},
        {"forgotPasswordButton",
         {{"QPushButton",
           {"background: transparent", "color: #1AA3BB", "border: none", "font: 10pt \"Arial Rounded MT\"",
            "text-align: left"}},
          {"QPushButton:hover", {"text-decoration: underline", "color: #0F8FA3"}}}},
        {"rememberCheckBox", check_box},
        {"termsCheckBox", check_box},
        {"confirmNewPasswordLineEdit",
         {{"QLineEdit",
           {"padding:10px 12px", "border:1px solid #D1D5DB", "border-radius:8px", "background:white", "color:#111827",
            "font: 10pt \"Arial Rounded MT\""}},
          {"QLineEdit:focus", {"border:1px solid #60A5FA"}}}},
    });
    for (QWidget* plain : std::initializer_list<QWidget*>{f.window.get(), ui.statusbar})
        EXPECT_TRUE(plain->styleSheet().isEmpty()) << plain->objectName().toStdString();
}

TEST(LoginForm, TextsAndTitle) {
    FakeResources resources;
    LoginForm f;
    f.build();
    const Ui_LoginWindow& ui = f.ui;
    EXPECT_EQ(f.window->windowTitle(), kTitle);
    // The three escaped bytes are the UTF-8 form of the em dash. The blank after the last one is
    // needed in the literal too: a hex escape runs on for as long as hex digits follow.
    EXPECT_EQ(kTitle.toUtf8(), QByteArray("Corvane \xE2\x80\x94 Login"));
    gui_test::expect_texts(f.window.get(), {
        {"subtitleLabel", "Sign in to your account"},
        {"credentialsErrorLabel", "Please enter a Username and a Password"},
        {"forgotPasswordButton", "Forgot Password?"},
        {"rememberCheckBox", "Remember my username"},
        {"termsCheckBox", "I agree to the"},
        {"termsLinkLabel", kDefaultAnchor},
        {"termsErrorLabel", "Please agree to the Terms and Conditions"},
        {"loginPushButton", "Sign In"},
        {"newPasswordSubtitleLabel", "Set your permanent password"},
        {"newPasswordErrorLabel", "Passwords do not match"},
        {"setPasswordPushButton", "Set New Password"},
        {"backPushButton", "Back to Login"},
        {"versionLabel", "v0.15.1.0-alpha"},
        {"logoLabel", ""},
        // Inputs get placeholders only.
        {"usernameLineEdit", ""},
        {"passwordLineEdit", ""},
        {"newPasswordLineEdit", ""},
        {"confirmNewPasswordLineEdit", ""},
    });
    // Placeholders are a separate property from the text, so an input can pass the table above
    // with an empty text and still show the wrong hint; hence this second table.
    const struct {
        QLineEdit* edit;
        const char* placeholder;
    } placeholders[] = {{ui.usernameLineEdit, "Username or Email Address"},
                        {ui.passwordLineEdit, "Password"},
                        {ui.newPasswordLineEdit, "New Password"},
                        {ui.confirmNewPasswordLineEdit, "Confirm New Password"}};
    for (const auto& p : placeholders) EXPECT_EQ(p.edit->placeholderText(), p.placeholder);

    // A second call puts back what a controller changed; the title goes to
    // the window passed in, the texts to the form's widgets.
    ui.subtitleLabel->setText("changed");
    ui.versionLabel->setText("changed");
    // This window never goes through setupUi and holds none of the form's widgets. That the labels
    // still change shows that retranslateUi finds them through the members of f.ui and not by
    // searching the window it is given.
    QMainWindow other;
    f.ui.retranslateUi(&other);
    EXPECT_EQ(other.windowTitle(), kTitle);
    EXPECT_EQ(ui.subtitleLabel->text(), "Sign in to your account");
    EXPECT_EQ(ui.versionLabel->text(), "v0.15.1.0-alpha");
    EXPECT_TRUE(ui.usernameLineEdit->text().isEmpty());
}

// Every text, the terms anchor included, goes through the translator under
// the context "LoginWindow", whatever the window is called.
TEST(LoginForm, TextsGoThroughTheTranslatorUnderTheFormsContext) {
    FakeResources resources;
    LoginForm f;
    // The name differs from the translation context on purpose. Code that used the window's name
    // as context would ask under SignInController, the translator would not mark the texts, and
    // the brackets below would be missing.
    f.window->setObjectName("SignInController");
    {
        // The translator lives just for the build, since the texts are looked up while setupUi
        // runs. They are stored in the widgets as finished strings, so they can be checked after
        // the block has ended.
        gui_test::MarkingTranslator translator("LoginWindow");
        f.build();
    }
    EXPECT_EQ(f.window->windowTitle(), "[" + kTitle + "]");
    gui_test::expect_texts(f.window.get(), {
        {"subtitleLabel", "[Sign in to your account]"},
        {"termsCheckBox", "[I agree to the]"},
        {"termsLinkLabel", "[" + kDefaultAnchor + "]"},
        {"versionLabel", "[v0.15.1.0-alpha]"},
    });
    EXPECT_EQ(f.ui.confirmNewPasswordLineEdit->placeholderText(), "[Confirm New Password]");
}

TEST(LoginForm, RetranslateStopsAtTheFirstTextItCannotSet) {
    // Before setupUi there is nothing but the title to set.
    {
        // build() is not called, so f supplies a bare window and the separate Ui object has no
        // widgets at all. The title is set before the first widget is needed, which is why it is
        // there although the call throws.
        LoginForm f;
        Ui_LoginWindow unbuilt;
        EXPECT_THROW(unbuilt.retranslateUi(f.window.get()), gui::MissingWidget);
        EXPECT_EQ(f.window->windowTitle(), kTitle);
    }
    // Without the site address the texts before the terms link are set and
    // the ones after it are not.
    FakeResources resources;
    LoginForm f;
    f.build();
    // The marks sit on either side of the terms link: the check box text is set before the link
    // and the button text after it. One mark replaced and one left shows exactly where
    // retranslateUi stopped.
    f.ui.termsCheckBox->setText("x");
    f.ui.loginPushButton->setText("x");
    {
        // The guard has to come first, because it reads the real address that the next line
        // removes. The setting is then taken out altogether, so the lookup finds no entry rather
        // than an empty one.
        ScopedSetting site(gui::kWebsiteUrlSetting, host::Value());  // restores the address afterwards
        settings::Constants::unset(gui::kWebsiteUrlSetting);
        EXPECT_THROW(f.ui.retranslateUi(f.window.get()), settings::MissingSetting);
    }
    EXPECT_EQ(f.ui.termsCheckBox->text(), "I agree to the");
    EXPECT_EQ(f.ui.loginPushButton->text(), "x");
}

// The terms link: an https site address becomes an anchor to its terms page,
// escaped inside the anchor; anything else is shown as plain words that
// open nothing.
TEST(LoginForm, TermsLinkOnlyForHttpsAddressesAndEscaped) {
    const QString plain = "Terms and Conditions";
    // Puts the address in as it is given and escapes nothing itself, so every expected entity has
    // to be written out in the table. This keeps the expected text independent of the code being
    // tested.
    auto anchor = [](const QString& href) {
        return "<html><head/><body><a href=\"" + href + "\" style=\"color:#1AA3BB;\">Terms and Conditions</a></body></html>";
    };
    // The text column holds the anchor as written, the opens column the address after Qt has read
    // it. An ampersand is an entity in the first and a plain character in the second; an
    // upper-case scheme stays in the text but QUrl turns it to lower case.
    const struct {
        const char* address;
        QString text;
        QString opens;  // empty: clicking opens nothing
    } cases[] = {
        {"https://pelmora.com", kDefaultAnchor, "https://pelmora.com/terms-of-service/"},
        {"https://example.org/legal?lang=en&v=2", anchor("https://example.org/legal?lang=en&amp;v=2/terms-of-service/"),
         "https://example.org/legal?lang=en&v=2/terms-of-service/"},
        {"https://example.org/it's", anchor("https://example.org/it's/terms-of-service/"),
         "https://example.org/it's/terms-of-service/"},
        {"HTTPS://example.org", anchor("HTTPS://example.org/terms-of-service/"), "https://example.org/terms-of-service/"},
        {"http://pelmora.com", plain, ""},
        {"javascript:alert(1)", plain, ""},
        {"JavaScript://pelmora.com/%0Aalert(1)", plain, ""},
        {"file:///etc/passwd", plain, ""},
        {"https://example.org/\" onmouseover=\"alert(1)", plain, ""},
        {"https://example.org/\"><script>alert(1)</script>", plain, ""},
        {"https://", plain, ""},
        {"https:pelmora.com", plain, ""},
        {"//pelmora.com", plain, ""},
        {" https://pelmora.com", plain, ""},
        {"pelmora.com", plain, ""},
        {"", plain, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Tests the function by itself first, so a failure tells a wrong text apart from a form
        // that does not use the function's result.
        EXPECT_EQ(gui::terms_link_text(QString::fromUtf8(c.address)), c.text);

        // The same through the form, down to what a click on the label opens.
        FakeResources resources;
        // The address has to be in place before build(), because the link text is made while the
        // form is set up. Each case has its own guard, so the next one starts from the original
        // setting.
        ScopedSetting site(gui::kWebsiteUrlSetting, std::string(c.address));
        BrowserStub browser;
        LoginForm f;
        f.build();
        QLabel* label = f.ui.termsLinkLabel;
        EXPECT_EQ(label->text(), c.text);
        gui_test::render(f.window.get());
        // The label is as wide as its text, so its centre lies on the words. The event needs this
        // point twice, in the label's own coordinates and in those of the screen.
        const QPointF at = QRectF(label->rect()).center();
        const QPointF global = label->mapToGlobal(at);
        // The last but one argument lists the buttons held down after the event: the left one
        // after a press, none after a release. A link is followed on release and only if the press
        // was on it too, so both events are sent.
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(label, &press);
        QCoreApplication::sendEvent(label, &release);
        QCoreApplication::processEvents();
        if (c.opens.isEmpty()) {
            // value(0) gives an empty QUrl when the list is empty, whereas an index would be out
            // of range. The message is built only when the check fails.
            EXPECT_TRUE(browser.opened.isEmpty()) << browser.opened.value(0).toString().toStdString();
        } else {
            // A fatal check, because the next line reads the first entry. It returns from the test
            // at once, and the setting and the URL handlers are still put back by their
            // destructors.
            ASSERT_EQ(browser.opened.size(), 1);
            EXPECT_EQ(browser.opened[0], QUrl(c.opens));
        }
    }
}

TEST(LoginForm, LooksUpTheLogoOnceAndCarriesOnWithoutIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeResources resources(dir.path());  // no images there
    LoginForm f;
    f.build();
    // Comparing the whole list checks three things together: that the logo is looked up, that it
    // is looked up once, and that the form asks for no other file.
    EXPECT_EQ(resources.calls(), QStringList{"gui/pelmora_compound_logo.png"});
    // A file that cannot be loaded leaves a null pixmap and raises no error. The checks after this
    // one show that the build went on to the texts and the central widget.
    EXPECT_TRUE(f.ui.logoLabel->pixmap().isNull());
    EXPECT_EQ(f.ui.versionLabel->text(), "v0.15.1.0-alpha");
    EXPECT_EQ(f.window->centralWidget(), f.ui.centralwidget);
}

// Whatever the image's size, it is stretched over the whole logo box.
TEST(LoginForm, LogoIsStretchedToItsBox) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeResources resources(dir.path());
    // Saving an image does not create missing folders, so the folder has to exist before the
    // picture is written.
    ASSERT_TRUE(QDir(dir.path()).mkpath("gui"));
    // A single colour without transparency, so that stretching cannot blend in other shades. Its 7
    // by 3 shape differs from the box on purpose: scaled with its proportions kept, it would be
    // about 151 pixels wide at a height of 65.
    QImage tiny(7, 3, QImage::Format_RGB32);
    tiny.fill(QColor(200, 30, 160));
    ASSERT_TRUE(tiny.save(resources.path("gui/pelmora_compound_logo.png"), "PNG"));
    LoginForm f;
    f.build();
    const QImage image = gui_test::render(f.window.get());
    const QRect logo = gui_test::rect_in(f.window.get(), f.ui.logoLabel);
    EXPECT_EQ(logo.size(), QSize(275, 65));
    // All 275 times 65, that is 17875, pixels have to show the picture's colour. A picture centred
    // or scaled to fit would leave part of the box uncovered and give a smaller count.
    EXPECT_EQ(gui_test::count_near(image, logo, tiny.pixelColor(0, 0), 2), 275 * 65);
}

TEST(LoginForm, AFailingLogoLookupEndsTheBuildThere) {
    FakeResources resources;
    resources.fail_on("gui/pelmora_compound_logo.png");
    LoginForm f;
    // The exception has to pass through setupUi unchanged; the window and the members built so far
    // stay available for the checks that follow.
    EXPECT_THROW(f.build(), std::runtime_error);
    // Built up to the logo, which has its name and size; nothing after it.
    EXPECT_NE(f.ui.logoLabel, nullptr);
    EXPECT_EQ(gui_test::find<QLabel>(f.window.get(), "logoLabel"), f.ui.logoLabel);
    EXPECT_EQ(f.ui.logoLabel->maximumSize(), QSize(275, 65));
    // Members not reached yet are null pointers and not undefined values, so code that handles a
    // failed setup can test them.
    EXPECT_EQ(f.ui.stateAFrame, nullptr);
    EXPECT_EQ(gui_test::find(f.window.get(), "stateAFrame"), nullptr);
    // The page is made the window's central widget in a later step, so at this point the window
    // does not have it yet even though the logo inside it exists.
    EXPECT_NE(f.window->centralWidget(), f.ui.centralwidget);
    EXPECT_TRUE(f.window->windowTitle().isEmpty());
}

TEST(LoginForm, ShippedLogoLoads) {
    // There is no FakeResources in this test, so the path leads to the real file. It is read
    // directly first, which gives the reader's error message if the form's logo turns out empty.
    QImageReader reader(gui::bundled_path("gui/pelmora_compound_logo.png"));
    EXPECT_EQ(reader.format(), "png");
    EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();
    LoginForm f;
    f.build();
    EXPECT_FALSE(f.ui.logoLabel->pixmap().isNull());
}

// The form wires nothing itself; slots the window declares are connected.
TEST(LoginForm, ConnectsOnlyTheWindowsSlotsByName) {
    FakeResources resources;
    // The second template argument replaces the window class, so that setupUi meets a window that
    // declares slots of its own.
    gui_test::FormWindow<Ui_LoginWindow, SlotWindow> f;
    f.build();
    f.ui.loginPushButton->click();
    f.ui.forgotPasswordButton->click();
    // One button is clicked once and the other twice, so that the counts 1 and 2 would come out
    // swapped if the slots were connected to the wrong buttons.
    f.ui.forgotPasswordButton->click();
    EXPECT_EQ(f.window->logins, 1);
    EXPECT_EQ(f.window->forgotten, 2);
    // SlotWindow has no slot for these two buttons. The clicks must change nothing, which shows
    // that the form does not switch between its cards by itself.
    f.ui.backPushButton->click();
    f.ui.setPasswordPushButton->click();
    // isHidden() is asked here because the window is never shown in this test, and isVisible()
    // would be false for both cards.
    EXPECT_FALSE(f.ui.stateAFrame->isHidden());
    EXPECT_TRUE(f.ui.stateBFrame->isHidden());
    EXPECT_TRUE(f.ui.credentialsErrorLabel->isHidden());
}

TEST(LoginForm, PaintsItsSurfacesAndTextsInTheirColours) {
    LoginForm f;  // the shipped logo
    f.build();
    const Ui_LoginWindow& ui = f.ui;
    QWidget* w = f.window.get();
    ui.credentialsErrorLabel->show();  // as a controller reports an error
    // The first rendering puts the window on screen, because a widget can take the keyboard focus
    // only in a window that is shown. The picture is replaced below, once the focus border can be
    // seen.
    QImage image = gui_test::render(w);
    w->activateWindow();
    ui.usernameLineEdit->setFocus();
    QCoreApplication::processEvents();
    // Fatal, since without the focus the input would have its ordinary border, and the colour
    // check would fail for a reason that has nothing to do with the style sheet.
    ASSERT_TRUE(ui.usernameLineEdit->hasFocus());
    image = w->grab().toImage();
    ASSERT_EQ(image.size(), QSize(391, 600));
    // Gives a point dx pixels in from the left edge, at half height. With 0 it lies on the border,
    // with 4 between the border and the text, which starts after a padding of 12, and with 24
    // beyond a button's 21 pixel rounding.
    auto left_inside = [&](QWidget* widget, int dx) {
        const QRect r = gui_test::rect_in(w, widget);
        return QPoint(r.left() + dx, r.center().y());
    };
    const QRect card = gui_test::rect_in(w, ui.card);
    // The points are chosen to meet one flat colour each: 8 pixels from the window's corner lies
    // in the 24 pixel margin, and 20 pixels into the card lies past its 16 pixel rounding.
    const struct {
        const char* surface;
        QPoint at;
        QColor colour;
    } samples[] = {
        {"teal page", QPoint(8, 8), QColor("#1AA3BB")},
        {"white card", card.topLeft() + QPoint(20, 20), QColor("#FFFFFF")},
        {"card border", QPoint(card.left(), card.center().y()), QColor("#E5E7EB")},
        {"white input", left_inside(ui.usernameLineEdit, 4), QColor("#FFFFFF")},
        {"focused input's border", left_inside(ui.usernameLineEdit, 0), QColor("#60A5FA")},
        {"other input's border", left_inside(ui.passwordLineEdit, 0), QColor("#D1D5DB")},
        {"teal sign-in button", left_inside(ui.loginPushButton, 24), QColor("#1AA3BB")},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.surface);
        EXPECT_LE(gui_test::colour_distance(image.pixelColor(s.at), s.colour), 2)
            << gui_test::hex(image.pixelColor(s.at)).toStdString() << " at " << s.at.x() << "," << s.at.y();
    }
    // The card's corner is rounded: its very corner shows the page.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(card.topLeft()), QColor("#1AA3BB")), 40);

    const struct {
        QWidget* widget;
        QColor text;
    } texts[] = {
        {ui.subtitleLabel, QColor("#6B7280")},        {ui.credentialsErrorLabel, QColor("#B91C1C")},
        {ui.forgotPasswordButton, QColor("#1AA3BB")}, {ui.termsLinkLabel, QColor("#1AA3BB")},
        {ui.versionLabel, QColor("#9CA3AF")},
    };
    for (const auto& t : texts) {
        // The text is darker than what is behind it, and smoothed edges mix the two, so the
        // darkest pixel comes closest to the real text colour. The wide tolerance of 40 allows for
        // thin strokes that never reach it fully.
        const QColor darkest = gui_test::darkest_in(image, gui_test::rect_in(w, t.widget));
        EXPECT_LE(gui_test::colour_distance(darkest, t.text), 40)
            << t.widget->objectName().toStdString() << ": " << gui_test::hex(darkest).toStdString();
    }

    // The version line is centred in the card.
    const QRect version = gui_test::rect_in(w, ui.versionLabel);
    // Finds the first and the last column that hold something other than white. A column counts as
    // text when fewer of its pixels than its full height are near white. With ends at 160 and 231
    // the middle is 195.
    int first = -1, last = -1;
    for (int x = version.left(); x <= version.right(); ++x)
        if (gui_test::count_near(image, QRect(x, version.top(), 1, version.height()), QColor("#FFFFFF"), 8) <
            version.height()) {
            if (first < 0) first = x;
            last = x;
        }
    // If no text was painted, first is still -1 and the middle worked out below would mean
    // nothing.
    ASSERT_GE(first, 0);
    EXPECT_LE(std::abs((first + last) / 2 - card.center().x()), 3);

    // The forgot-password link's text is set in from the button's edge by
    // the page sheet's 10px 16px padding, which its own sheet does not set.
    const QRect forgot = gui_test::rect_in(w, ui.forgotPasswordButton);
    // Stops at the first column with a pixel near the link colour; the tolerance of 60 also
    // accepts the lighter edge of a letter. If nothing is found the value stays -1 and the
    // difference below is far from 16.
    int text_left = -1;
    for (int x = forgot.left(); x <= forgot.right() && text_left < 0; ++x)
        if (gui_test::count_near(image, QRect(x, forgot.top(), 1, forgot.height()), QColor("#1AA3BB"), 60) > 0)
            text_left = x;
    EXPECT_NEAR(text_left - forgot.left(), 16, 3);

    // State B's grey back button.
    ui.stateAFrame->hide();
    ui.stateBFrame->show();
    // The earlier picture still shows the sign-in card, so the window is rendered again after the
    // switch. The rectangles are asked for afterwards as well, because these buttons get their
    // place in the layout only once they are shown.
    image = gui_test::render(w);
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(left_inside(ui.backPushButton, 24)), QColor("#6B7280")), 2);
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(left_inside(ui.setPasswordPushButton, 24)), QColor("#1AA3BB")), 2);
}

#include "login_form_test.moc"
