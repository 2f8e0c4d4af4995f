// The main window form: widget tree, per-role sidebar, resource lookups,
// sizes, style sheets, texts and what the window looks like when painted.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QKeySequence>
#include <QTemporaryDir>
#include <QTranslator>

#include <functional>
#include <map>
#include <stdexcept>

#include "gui/main_form.h"
#include "tests/gui/form_checks.h"

using gui_test::CssRule;
using gui_test::FakeResources;
using gui_test::find;
using gui_test::layout_items;

namespace {

// Builds a record with this one key and keeps the value's type as it is. Even an invalid QVariant
// leaves the key present, so a role without a value is a different case from a record without a
// role.
QVariantMap with_role(const QVariant& role) { return {{QStringLiteral("role"), role}}; }
// The tests that need all the buttons build with this role. The form does not compare with it
// anywhere the tests depend on; what counts is that it is not the text client.
const QVariantMap kClinician = with_role(QStringLiteral("clinician"));
const QVariantMap kClient = with_role(QStringLiteral("client"));

using MainForm = gui_test::FormWindow<Ui_MainWindow>;

// Every image the form asks for, in the order it asks (the clients' icon
// only for roles that get the Manage Clients button).
const QStringList kLookupsWithClients = {"gui",       "gui/pelmora_compound_logo.png", "gui/4.png", "gui/3.png",
                                         "gui/8.png", "gui/1.png",                     "gui/2.png", "gui/6.png",
                                         "gui/9.png"};

// The items expected in the sidebar, top to bottom. The Manage Clients button goes in at index 3
// and moves everything after it down by one, so the stretching spacer is at index 7 with it and at
// 6 without.
QStringList sidebar_items(bool with_clients) {
    QStringList items = {"logoBox", "spacer(20x8, Minimum, Fixed)", "quickStartGuidePushButton"};
    if (with_clients) items << "manageClientsPushButton";
    items << "manageSubscriptionPushButton" << "helpPushButton" << "logoutPushButton"
          << "spacer(20x40, Minimum, Expanding)" << "installOBSLabel" << "installOBSPushButton"
          << "installVCamLabel" << "installVCamPushButton";
    return items;
}

// The line breaks belong to the text, because installOBSLabel has word wrap turned off and would
// otherwise run on in one line. TextsAndTitle counts the lines: five here and six in the text for
// the camera.
const QString kObsWarning =
    "WARNING!\nNo OBS installation detected.\nTo use Corvane with Zoom\nor other telehealth platforms\n"
    "you must first install OBS!";
const QString kVCamWarning =
    "WARNING!\nNo virtual camera installation detected.\nTo use Corvane with Zoom\nor other telehealth platforms\n"
    "you must first install the\nvirtual camera extension!";

}  // namespace

// A main window whose slots setupUi connects by name.
class SlotWindow : public QMainWindow {
    Q_OBJECT
public:
    // Each slot has a counter of its own, so a click that reaches the wrong slot shows up in two
    // places: one count too low and another too high.
    int starts = 0;
    int manage_clients = 0;
    int quick_starts = 0;
public slots:
    void on_startPushButton_clicked() { ++starts; }
    // The slot is declared even for windows built without the button. Connecting by name merely
    // logs a warning for a slot without a matching object, so the setup for a client still goes
    // through.
    void on_manageClientsPushButton_clicked() { ++manage_clients; }
    void on_quickStartGuidePushButton_clicked() { ++quick_starts; }
};

TEST(MainForm, BuildsTheWidgetTreeWithEveryObjectNamedAndParented) {
    FakeResources resources;
    MainForm f;
    // Built for a clinician because that role gets every button; for a client the
    // manageClientsPushButton row would meet a null pointer.
    f.build(kClinician);
    const Ui_MainWindow& ui = f.ui;
    QMainWindow* w = f.window.get();

    // Each row gives the member, its name, its class and its parent's name. The two rows of
    // controls, horizontalLayout_camera and horizontalLayout_buttons, belong to
    // verticalLayout_controls, while the buttons placed in them belong to the controls frame.
    gui_test::expect_objects(w, {
        {ui.centralwidget, "centralwidget", "QWidget", "MainWindow"},
        {ui.verticalLayout_root, "verticalLayout_root", "QVBoxLayout", "centralwidget"},
        {ui.card, "card", "QFrame", "centralwidget"},
        {ui.horizontalLayout_card, "horizontalLayout_card", "QHBoxLayout", "card"},
        {ui.sidebar, "sidebar", "QFrame", "card"},
        {ui.verticalLayout_sidebar, "verticalLayout_sidebar", "QVBoxLayout", "sidebar"},
        {ui.logoBox, "logoBox", "QFrame", "sidebar"},
        {ui.verticalLayout_logo, "verticalLayout_logo", "QVBoxLayout", "logoBox"},
        {ui.logoLabel, "logoLabel", "QLabel", "logoBox"},
        {ui.quickStartGuidePushButton, "quickStartGuidePushButton", "QPushButton", "sidebar"},
        {ui.manageClientsPushButton, "manageClientsPushButton", "QPushButton", "sidebar"},
        {ui.manageSubscriptionPushButton, "manageSubscriptionPushButton", "QPushButton", "sidebar"},
        {ui.helpPushButton, "helpPushButton", "QPushButton", "sidebar"},
        {ui.logoutPushButton, "logoutPushButton", "QPushButton", "sidebar"},
        {ui.installOBSLabel, "installOBSLabel", "QLabel", "sidebar"},
        {ui.installOBSPushButton, "installOBSPushButton", "QPushButton", "sidebar"},
        {ui.installVCamLabel, "installVCamLabel", "QLabel", "sidebar"},
        {ui.installVCamPushButton, "installVCamPushButton", "QPushButton", "sidebar"},
        {ui.content, "content", "QFrame", "card"},
        {ui.verticalLayout_content, "verticalLayout_content", "QVBoxLayout", "content"},
        {ui.videoFrameLabel, "videoFrameLabel", "QLabel", "content"},
        {ui.controls, "controls", "QFrame", "content"},
        {ui.verticalLayout_controls, "verticalLayout_controls", "QVBoxLayout", "controls"},
        {ui.horizontalLayout_camera, "horizontalLayout_camera", "QHBoxLayout", "verticalLayout_controls"},
        {ui.cameraSelectLabel, "cameraSelectLabel", "QLabel", "controls"},
        {ui.cameraComboBox, "cameraComboBox", "QComboBox", "controls"},
        {ui.horizontalLayout_buttons, "horizontalLayout_buttons", "QHBoxLayout", "verticalLayout_controls"},
        {ui.startPushButton, "startPushButton", "QPushButton", "controls"},
        {ui.overlayTogglePushButton, "overlayTogglePushButton", "QPushButton", "controls"},
        {ui.stopPushButton, "stopPushButton", "QPushButton", "controls"},
        {ui.statusLabel, "statusLabel", "QLabel", "controls"},
        {ui.statusbar, "statusbar", "QStatusBar", "MainWindow"},
    });

    // Two spacers of the same size stand near the logo, one inside logoBox above the picture and
    // one in the sidebar below the box. They read alike in text, so the spacers table further down
    // checks which member is which.
    gui_test::expect_layouts(w, {
        {"verticalLayout_root", {"card"}},
        {"horizontalLayout_card", {"sidebar", "content"}},
        {"verticalLayout_sidebar", sidebar_items(true)},
        {"verticalLayout_logo", {"spacer(20x8, Minimum, Fixed)", "logoLabel"}},
        {"verticalLayout_content", {"videoFrameLabel", "controls"}},
        {"verticalLayout_controls", {"horizontalLayout_camera", "horizontalLayout_buttons"}},
        {"horizontalLayout_camera",
         {"spacer(40x20, Expanding, Minimum)", "cameraSelectLabel", "cameraComboBox", "spacer(40x20, Expanding, Minimum)"}},
        {"horizontalLayout_buttons",
         {"spacer(250x20, Fixed, Minimum)", "startPushButton", "overlayTogglePushButton", "stopPushButton",
          "spacer(40x20, Expanding, Minimum)", "statusLabel"}},
    });

    // Each layout manages its widget; the spacer members are the layouts' items.
    const std::pair<QWidget*, QLayout*> owners[] = {
        {ui.centralwidget, ui.verticalLayout_root}, {ui.card, ui.horizontalLayout_card},
        {ui.sidebar, ui.verticalLayout_sidebar},    {ui.logoBox, ui.verticalLayout_logo},
        {ui.content, ui.verticalLayout_content},    {ui.controls, ui.verticalLayout_controls},
    };
    // Asks the widget for its layout and so checks that the layout is really installed. A layout
    // merely created with the right name would not place anything.
    for (const auto& [widget, layout] : owners) EXPECT_EQ(widget->layout(), layout) << widget->objectName().toStdString();
    // The indexes count all items of the layout from 0 and hold for a form with the Manage Clients
    // button. Adding an entry to the sidebar above the stretching spacer moves its index on from
    // 7.
    const struct {
        QSpacerItem* member;
        QLayout* layout;
        int index;
    } spacers[] = {
        {ui.verticalSpacer, ui.verticalLayout_logo, 0},
        {ui.verticalSpacer_logo, ui.verticalLayout_sidebar, 1},
        {ui.verticalSpacer_end, ui.verticalLayout_sidebar, 7},
        {ui.horizontalSpacer_controls2, ui.horizontalLayout_camera, 0},
        {ui.horizontalSpacer_controls1, ui.horizontalLayout_camera, 3},
        {ui.horizontalSpacer_btns_left, ui.horizontalLayout_buttons, 0},
        {ui.horizontalSpacer_btns_right, ui.horizontalLayout_buttons, 4},
    };
    for (const auto& s : spacers) {
        // Needed before the comparison: spacerItem() gives null for an item that is a widget, so a
        // null member at a wrong index would compare equal and pass.
        ASSERT_NE(s.member, nullptr);
        EXPECT_EQ(s.layout->itemAt(s.index)->spacerItem(), s.member) << s.layout->objectName().toStdString();
    }
    EXPECT_EQ(w->centralWidget(), ui.centralwidget);
    EXPECT_EQ(w->statusBar(), ui.statusbar);
}

// The Manage Clients entry is left out for the role "client" only; any other
// value, text or not, keeps it (it decides what is shown, not what is allowed).
TEST(MainForm, ManageClientsButtonExistsForEveryRoleButClient) {
    // The rows vary one thing at a time: upper and lower case, a trailing blank, and the type of
    // the value. The last row has the right letters but as bytes, and still gets the button, so
    // the form may not simply convert the value to text and compare.
    const struct {
        const char* label;
        QVariant role;
        bool button;
    } cases[] = {
        {"client", QStringLiteral("client"), false},
        {"capital C", QStringLiteral("Client"), true},
        {"upper case", QStringLiteral("CLIENT"), true},
        {"trailing blank", QStringLiteral("client "), true},
        {"empty text", QString(), true},
        {"clinician", QStringLiteral("clinician"), true},
        {"admin", QStringLiteral("admin"), true},
        {"no value", QVariant(), true},
        {"number", QVariant(5), true},
        {"bytes, not text", QVariant(QByteArray("client")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeResources resources;
        gui_test::FormWindow<Ui_MainWindow, SlotWindow> f;
        // Kept in a variable because the same record is needed again for retranslateUi at the end
        // of the case.
        const QVariantMap credentials = with_role(c.role);
        f.build(credentials);

        // The member tells what other code will see, the search by name what is really in the
        // window. Checking both catches a button that was created but left out of the member, and
        // the other way round.
        EXPECT_EQ(f.ui.manageClientsPushButton != nullptr, c.button);
        EXPECT_EQ(find(f.window.get(), "manageClientsPushButton") != nullptr, c.button);
        // Without the button its icon is not asked for either, so the role also changes the list
        // of files the form looks up.
        EXPECT_EQ(resources.calls().contains("gui/3.png"), c.button);
        EXPECT_EQ(layout_items(f.ui.verticalLayout_sidebar), sidebar_items(c.button));
        // The failed check above does not end the test, so the pointer is tested again before it
        // is used; otherwise a missing button would crash the remaining cases.
        if (c.button && f.ui.manageClientsPushButton) {
            EXPECT_EQ(f.ui.manageClientsPushButton->text(), " Manage Clients");
            // The window is not shown in this test, so isVisible() would be false in any case;
            // isHidden() tells whether the button itself was hidden.
            EXPECT_FALSE(f.ui.manageClientsPushButton->isHidden());
            EXPECT_TRUE(f.ui.manageClientsPushButton->isEnabled());
            f.ui.manageClientsPushButton->click();
            EXPECT_EQ(f.window->manage_clients, 1);
        }
        // The controller may set the texts again with the same record.
        EXPECT_NO_THROW(f.ui.retranslateUi(f.window.get(), credentials));
    }
}

TEST(MainForm, CredentialsWithoutRoleStopTheBuildAfterTheFirstNavigationButton) {
    FakeResources resources;
    gui_test::FormWindow<Ui_MainWindow, SlotWindow> f;
    // Written as try and catch instead of EXPECT_THROW because the key stored in the exception is
    // checked too. An exception of another type is not caught here and is reported by the test
    // framework as a failure.
    try {
        f.build(QVariantMap{{"email", "someone@example.org"}});
        // FAIL() returns from the test, so the checks for a half-built form below do not run on a
        // complete one.
        FAIL() << "setupUi accepted credentials without a role";
    } catch (const gui::MissingCredential& e) {
        EXPECT_EQ(e.key, "role");
    }
    const Ui_MainWindow& ui = f.ui;
    EXPECT_EQ(layout_items(ui.verticalLayout_sidebar),
              QStringList({"logoBox", "spacer(20x8, Minimum, Fixed)", "quickStartGuidePushButton"}));
    // The list ends with the icon of the Quick Start button, so the role is read after that button
    // and before anything else is looked up.
    EXPECT_EQ(resources.calls(), QStringList({"gui", "gui/pelmora_compound_logo.png", "gui/4.png"}));
    EXPECT_EQ(ui.manageClientsPushButton, nullptr);
    EXPECT_EQ(ui.manageSubscriptionPushButton, nullptr);
    EXPECT_EQ(ui.content, nullptr);
    EXPECT_EQ(ui.statusbar, nullptr);
    EXPECT_EQ(find(f.window.get(), "content"), nullptr);
    // The page with the sidebar exists by now, but it is handed to the window in a later step, so
    // the window still has no central widget.
    EXPECT_EQ(f.window->centralWidget(), nullptr);
    // Searches for a status bar instead of calling statusBar(), because QMainWindow creates one
    // when that function is called and there is none.
    EXPECT_EQ(f.window->findChild<QStatusBar*>(), nullptr);
    // No text was set and no slot connected.
    EXPECT_TRUE(f.window->windowTitle().isEmpty());
    EXPECT_TRUE(ui.quickStartGuidePushButton->text().isEmpty());
    // The slot is there and its name matches, so a count of 0 shows that connecting by name comes
    // after the point where the setup stopped.
    ui.quickStartGuidePushButton->click();
    EXPECT_EQ(f.window->quick_starts, 0);
}

TEST(MainForm, AFailingResourceLookupEndsSetupAtThatCallAndKeepsWhatWasBuilt) {
    using Check = std::function<bool(const Ui_MainWindow&)>;
    // Each case names the lookup that fails and two conditions: the first has to hold for what was
    // built just before it, the second must not hold, because it describes the next step. For the
    // combo box the sheet is still empty, since it is set only after both arrow paths are known.
    const struct {
        const char* failing;
        Check last_built;
        Check first_missing;
    } cases[] = {
        {"gui", [](const Ui_MainWindow&) { return true; },
         [](const Ui_MainWindow& ui) { return ui.centralwidget != nullptr; }},
        // The button stands, without its icon and outside the layout.
        {"gui/8.png",
         [](const Ui_MainWindow& ui) {
             // A negative index means that the layout does not hold the button. So the icon is
             // fetched between creating the button and adding it to the sidebar, and a failure
             // leaves a button that has a parent but no place.
             return ui.manageSubscriptionPushButton && ui.manageSubscriptionPushButton->icon().isNull() &&
                    ui.verticalLayout_sidebar->indexOf(ui.manageSubscriptionPushButton) < 0;
         },
         [](const Ui_MainWindow& ui) { return ui.helpPushButton != nullptr; }},
        {"gui/9.png",
         [](const Ui_MainWindow& ui) { return ui.cameraComboBox && ui.cameraComboBox->styleSheet().isEmpty(); },
         [](const Ui_MainWindow& ui) { return ui.horizontalSpacer_controls1 != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeResources resources;
        resources.fail_on(c.failing);
        MainForm f;
        EXPECT_THROW(f.build(kClinician), std::runtime_error);
        // The call that fails is recorded as well, and being the last in the list shows that no
        // further file was asked for after it.
        EXPECT_EQ(resources.calls().last(), c.failing);
        EXPECT_TRUE(c.last_built(f.ui));
        EXPECT_FALSE(c.first_missing(f.ui));
        // The size is right even in the first case, where nothing was built, so it is set ahead of
        // the first lookup. The title belongs to the texts, which come at the end, and is empty in
        // all cases.
        EXPECT_EQ(f.window->size(), QSize(1300, 800));
        EXPECT_TRUE(f.window->windowTitle().isEmpty());
    }
}

TEST(MainForm, AsksForTheShippedImagesInOrder) {
    // A copy with the one conditional icon taken out, so that both roles are checked against the
    // same order and a new image has to be added in one place.
    QStringList without_clients = kLookupsWithClients;
    without_clients.removeAll("gui/3.png");
    const struct {
        const char* label;
        QVariantMap credentials;
        QStringList calls;
    } cases[] = {
        {"clinician", kClinician, kLookupsWithClients},
        {"client", kClient, without_clients},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeResources resources;
        MainForm f;
        f.build(c.credentials);
        EXPECT_EQ(resources.calls(), c.calls);
        // The folder returned for the first lookup is registered under the prefix img, after which
        // Qt can open files in it as img: followed by the name.
        EXPECT_TRUE(QDir::searchPaths("img").contains(resources.path("gui")));
    }
}

// The logo and icons are loaded from the returned paths as they stand; only
// the combo box arrows, which go into a style sheet, get forward slashes.
TEST(MainForm, UsesReturnedPathsUnchangedExceptInTheComboBoxSheet) {
    const QStringList images = {"gui/pelmora_compound_logo.png", "gui/4.png", "gui/3.png", "gui/8.png",
                                "gui/1.png",                     "gui/2.png", "gui/6.png", "gui/9.png"};
    // The fake joins its paths with this character. The backslash is the interesting case, since
    // inside a style sheet it starts an escape and a path containing it would not be read as
    // written.
    for (const QChar separator : {QLatin1Char('\\'), QLatin1Char('/')}) {
        SCOPED_TRACE(QString(separator).toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        FakeResources resources(dir.path() + "/res", separator);
        // Needed for the pass with forward slashes, where gui is a real folder; saving a picture
        // does not create it.
        ASSERT_TRUE(QDir(dir.path()).mkpath("res/gui"));
        // One plain colour per file; with the backslash form each path is a
        // single odd file name, which only loads when it is used unchanged.
        std::map<QString, QColor> colour_of;
        for (int i = 0; i < images.size(); ++i) {
            QImage image(20, 20, QImage::Format_RGB32);
            // The hue moves on by 40 degrees per file, from 0 for the logo to 280 for the eighth
            // image. All stay below 360, so no two files share a colour and a swapped icon is
            // noticed.
            colour_of[images[i]] = QColor::fromHsv(i * 40, 255, 220);
            image.fill(colour_of[images[i]]);
            ASSERT_TRUE(image.save(resources.path(images[i]), "PNG"));
        }
        MainForm f;
        f.build(kClinician);
        const Ui_MainWindow& ui = f.ui;

        const QPixmap logo = ui.logoLabel->pixmap();
        // Fatal, because the next line reads a pixel, which a null image does not have.
        ASSERT_FALSE(logo.isNull());
        EXPECT_EQ(gui_test::hex(logo.toImage().pixelColor(5, 5)), gui_test::hex(colour_of["gui/pelmora_compound_logo.png"]));
        const std::pair<QPushButton*, const char*> icons[] = {
            {ui.quickStartGuidePushButton, "gui/4.png"}, {ui.manageClientsPushButton, "gui/3.png"},
            {ui.manageSubscriptionPushButton, "gui/8.png"}, {ui.helpPushButton, "gui/1.png"},
            {ui.logoutPushButton, "gui/2.png"},
        };
        for (const auto& [button, file] : icons) {
            SCOPED_TRACE(file);
            // The icon is asked for at a fixed size so that the result does not depend on the
            // style. The picture is one flat colour, so its middle pixel keeps that colour after
            // scaling.
            const QImage icon = button->icon().pixmap(QSize(16, 16)).toImage();
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(gui_test::hex(icon.pixelColor(8, 8)), gui_test::hex(colour_of[file]));
        }
        const std::vector<CssRule> sheet = gui_test::css_rules(ui.cameraComboBox->styleSheet());
        // Checked before the two rules are taken by index. Rules 3 and 4 are the closed and the
        // open arrow; a rule added in front of them would move both.
        ASSERT_EQ(sheet.size(), 5u);
        // The expected path is the same in both passes of the loop, and this is what proves that
        // backslashes were replaced for the sheet. The logo and the icons above load only if
        // theirs were not.
        EXPECT_EQ(sheet[3].declarations.value(0), "image: url(\"" + dir.path() + "/res/gui/6.png\")");
        EXPECT_EQ(sheet[4].declarations.value(0), "image: url(\"" + dir.path() + "/res/gui/9.png\")");
    }
}

TEST(MainForm, ShippedImagesExistAndLoad) {
    // The first entry is skipped because it is the folder and not an image. Going through the list
    // keeps this test in step with the files that the form really asks for.
    for (const QString& relative : kLookupsWithClients.mid(1)) {
        SCOPED_TRACE(relative.toStdString());
        QImageReader reader(gui::bundled_path(relative));
        EXPECT_EQ(reader.format(), "png");
        EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();
    }
    MainForm f;
    f.build(kClinician);
    // Works only after build(), which registers the search path. It proves that the prefix leads
    // to the real image folder and not just to some folder.
    EXPECT_TRUE(QFile::exists("img:4.png"));
    EXPECT_FALSE(f.ui.logoLabel->pixmap().isNull());
    EXPECT_FALSE(f.ui.helpPushButton->icon().isNull());
}

TEST(MainForm, KeepsAnExistingWindowNameAndNamesAnUnnamedOne) {
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {{"", "MainWindow"}, {"ControllerWindow", "ControllerWindow"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        FakeResources resources;
        MainForm f;
        // Set before the build, since the choice between keeping and giving a name is made there.
        // An empty name is what a new window has, so the first case stands for a window nobody has
        // named.
        f.window->setObjectName(c.given);
        f.build(kClinician);
        EXPECT_EQ(f.window->objectName(), c.expected);
        // Parent names follow the window's name; the tree is the same.
        EXPECT_EQ(f.ui.centralwidget->parent(), f.window.get());
    }
}

TEST(MainForm, SizesMarginsAndSpacing) {
    FakeResources resources;
    MainForm f;
    f.build(kClinician);
    QMainWindow* w = f.window.get();
    // All three sizes are the same, so the window is fixed; the attempt to enlarge it further down
    // shows the effect.
    EXPECT_EQ(w->size(), QSize(1300, 800));
    EXPECT_EQ(w->minimumSize(), QSize(1300, 800));
    EXPECT_EQ(w->maximumSize(), QSize(1300, 800));
    // Qt's default maximum for a widget side, which amounts to no limit.
    constexpr int kMax = 16777215;
    // The sidebar is the one entry with a range, 220 to 260 wide at any height. The picture and
    // the three session buttons have equal minimum and maximum, so the layout cannot stretch or
    // squeeze them.
    gui_test::expect_size_limits(w, {
        {"sidebar", QSize(220, 0), QSize(260, kMax)},
        {"logoLabel", QSize(0, 0), QSize(1000, 45)},
        {"installOBSPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"installVCamPushButton", QSize(0, 42), QSize(kMax, kMax)},
        {"videoFrameLabel", QSize(960, 540), QSize(960, 540)},
        {"controls", QSize(0, 0), QSize(kMax, 120)},
        {"cameraComboBox", QSize(420, 32), QSize(kMax, kMax)},
        {"startPushButton", QSize(140, 36), QSize(140, 36)},
        {"overlayTogglePushButton", QSize(140, 36), QSize(140, 36)},
        {"stopPushButton", QSize(140, 36), QSize(140, 36)},
    });
    gui_test::expect_margins(w, {
        {"verticalLayout_root", QMargins(24, 24, 24, 24)},
        {"horizontalLayout_card", QMargins(0, 0, 0, 0)},
        {"verticalLayout_sidebar", QMargins(20, 18, 20, 18)},
        {"verticalLayout_logo", QMargins(0, 0, 0, 10)},
        {"verticalLayout_content", QMargins(24, 24, 24, 24)},
        {"verticalLayout_controls", QMargins(0, 16, 0, 0)},
        {"horizontalLayout_camera", QMargins(0, 0, 0, 0), 8},
        {"horizontalLayout_buttons", QMargins(0, 0, 0, 0), 16},
    });

    // Laid out on screen: the fixed sizes hold and the window cannot grow.
    gui_test::render(w);
    // The request goes beyond the maximum in both directions and Qt cuts it back to 1300 by 800.
    w->resize(1600, 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(1300, 800));
    EXPECT_EQ(f.ui.videoFrameLabel->size(), QSize(960, 540));
    for (QPushButton* b : {f.ui.startPushButton, f.ui.overlayTogglePushButton, f.ui.stopPushButton})
        EXPECT_EQ(b->size(), QSize(140, 36)) << b->objectName().toStdString();
    EXPECT_LE(f.ui.controls->height(), 120);
    EXPECT_GE(f.ui.sidebar->width(), 220);
    EXPECT_LE(f.ui.sidebar->width(), 260);
    // The status label ends the button row.
    EXPECT_EQ(gui_test::rect_in(f.ui.controls, f.ui.statusLabel).right(), f.ui.controls->width() - 1);
    // This is the width of the fixed spacer in front of the button and nothing more: box layouts
    // add no spacing next to a spacer, although 16 pixels are set between the buttons.
    EXPECT_EQ(f.ui.startPushButton->x(), 250);
}

TEST(MainForm, StyleSheets) {
    FakeResources resources;
    MainForm f;
    f.build(kClinician);
    EXPECT_TRUE(f.window->styleSheet().isEmpty());
    // The declarations shared by the three session buttons. The background is left out because it
    // is the part that differs, and session_rules puts it in front.
    const QStringList session_button = {"color:white", "border:none", "border-radius:18px", "padding:8px 18px",
                                        "font: 10pt \"Arial Rounded MT\""};
    // Builds the four rules of a session button from its three colours. The rule for the disabled
    // state comes last and that order matters: of rules that match equally well the later one
    // wins, so a disabled button under the pointer stays grey.
    auto session_rules = [&](const char* normal, const char* hover, const char* pressed) {
        return std::vector<CssRule>{{"QPushButton", QStringList{QString("background:") + normal} + session_button},
                                    {"QPushButton:hover", {QString("background:") + hover}},
                                    {"QPushButton:pressed", {QString("background:") + pressed}},
                                    {"QPushButton:disabled", {"background:#E5E7EB", "color:#9CA3AF"}}};
    };
    // The font family is a parameter because the two install buttons use different ones. Unlike
    // the session buttons they have no rule for the pressed state, so a press keeps the hover
    // colour.
    auto install_rules = [](const char* family) {
        return std::vector<CssRule>{
            {"QPushButton",
             {"background:#EF4444", "color:white", "border:none", "border-radius:21px", "padding:10px 16px",
              QString("font: 11pt \"%1\"").arg(family), "text-align:center"}},
            {"QPushButton:hover", {"background:#DC2626"}},
            {"QPushButton:disabled", {"background:#E5E7EB", "color:#9CA3AF"}}};
    };
    // An empty selector stands for a sheet that is just declarations. The arrow paths begin with
    // /res, the folder the fake uses when none is given, so they change with the fake and not with
    // the installation.
    gui_test::expect_sheets(f.window.get(), {
        {"centralwidget", {{"#centralwidget", {"background:#1AA3BB"}}}},
        {"card", {{"#card", {"background:white", "border-radius:16px"}}}},
        {"sidebar",
         {{"#sidebar", {"background:#F3F4F6", "border-top-left-radius:16px", "border-bottom-left-radius:16px"}},
          {"QPushButton",
           {"border:none", "text-align:left", "padding:10px 14px", "border-radius:10px",
            "font: 10pt \"Arial Rounded MT\"", "color:#374151"}},
          {"QPushButton:hover", {"background:#E5E7EB"}},
          {"QPushButton:disabled", {"color:#9CA3AF"}},
          {"#logo", {"font: 12pt \"Arial Rounded MT\"", "font-weight: 600", "color:#111827"}},
          {"#logo_small", {"color:#6B7280", "font: 9pt \"Arial Rounded MT\""}}}},
        {"logoLabel", {{"QLabel", {"background-color: transparent"}}}},
        {"installOBSLabel", {{"", {"color:#EF4444", "font: 10pt \"Arial Rounded MT\""}}}},
        {"installOBSPushButton", install_rules("Arial Rounded MT")},
        {"installVCamLabel", {{"", {"color:#EF4444", "font: 10pt \"Arial Rounded MT Bold\""}}}},
        {"installVCamPushButton", install_rules("Arial Rounded MT Bold")},
        {"videoFrameLabel", {{"#videoFrameLabel", {"background:#000", "border-radius:6px"}}}},
        {"cameraSelectLabel", {{"QLabel", {"color:#6B7280", "font:10pt \"Arial Rounded MT\""}}}},
        {"cameraComboBox",
         {{"QComboBox",
           {"padding: 4px 8px", "border:1px solid #D1D5DB", "border-radius:8px", "background:white", "color:#111827",
            "font:9pt \"Arial Rounded MT\""}},
          {"QComboBox::drop-down", {"width:28px", "border-left:1px solid #D1D5DB"}},
          {"QComboBox QAbstractItemView", {"border:1px solid #D1D5DB", "background:white", "color:#111827"}},
          {"QComboBox::down-arrow", {"image: url(\"/res/gui/6.png\")", "width: 14px", "height: 14px"}},
          {"QComboBox::down-arrow:on", {"image: url(\"/res/gui/9.png\")"}}}},
        {"startPushButton", session_rules("#22C55E", "#16A34A", "#15803D")},
        {"overlayTogglePushButton", session_rules("#F59E0B", "#D97706", "#B45309")},
        {"stopPushButton", session_rules("#EF4444", "#DC2626", "#B91C1C")},
        {"statusLabel", {{"QLabel", {"color:#6B7280", "font:9pt \"Arial Rounded MT\""}}}},
    });
    // Widgets without a sheet of their own show the card through them.
    for (QWidget* plain : std::initializer_list<QWidget*>{f.ui.content, f.ui.controls, f.ui.logoBox,
                                                          f.ui.quickStartGuidePushButton, f.ui.helpPushButton})
        EXPECT_TRUE(plain->styleSheet().isEmpty()) << plain->objectName().toStdString();
}

TEST(MainForm, WidgetStateAfterSetup) {
    FakeResources resources;
    MainForm f;
    f.build(kClinician);
    const Ui_MainWindow& ui = f.ui;

    // The form sets this font on the button itself, apart from the font in the sidebar's sheet,
    // which is checked in StyleSheets.
    const QFont font = ui.quickStartGuidePushButton->font();
    EXPECT_EQ(font.families(), QStringList{"Arial Rounded MT"});
    EXPECT_EQ(font.pointSize(), 10);
    EXPECT_FALSE(font.bold());
    EXPECT_FALSE(font.italic());

    // Just the camera warning wraps its lines. The other warning depends on the line breaks in its
    // own text, so a longer sentence there needs a break added by hand.
    const struct {
        QLabel* label;
        Qt::Alignment alignment;
        bool word_wrap;
        int margin;
    } labels[] = {
        {ui.installOBSLabel, Qt::AlignCenter, false, 5},
        {ui.installVCamLabel, Qt::AlignCenter, true, 5},
        {ui.videoFrameLabel, Qt::AlignCenter, false, 0},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.label->objectName().toStdString());
        EXPECT_EQ(l.label->alignment(), l.alignment);
        EXPECT_EQ(l.label->wordWrap(), l.word_wrap);
        EXPECT_EQ(l.label->margin(), l.margin);
    }
    EXPECT_TRUE(ui.logoLabel->hasScaledContents());
    EXPECT_FALSE(ui.logoLabel->autoFillBackground());
    EXPECT_FALSE(ui.cameraComboBox->autoFillBackground());
    for (QFrame* frame : {ui.card, ui.logoBox, ui.content, ui.controls})
        EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << frame->objectName().toStdString();

    // What the controllers fill in later starts empty.
    EXPECT_EQ(ui.cameraComboBox->count(), 0);
    EXPECT_TRUE(ui.videoFrameLabel->pixmap().isNull());
    EXPECT_TRUE(ui.statusbar->currentMessage().isEmpty());

    // Everything is enabled and in view, the install warnings included.
    gui_test::render(f.window.get());
    for (QWidget* w : f.window->findChildren<QWidget*>()) {
        // Qt creates helper widgets of its own, such as the parts of the combo box's list. They
        // have no name or one starting with qt_, and some are hidden until needed, so they are
        // left out.
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(w->isEnabled());
    }
    // This includes overlayTogglePushButton: despite its name it keeps no pressed state, so
    // whoever handles its clicks has to remember whether the colours are shown.
    for (QPushButton* b : f.window->findChildren<QPushButton*>()) EXPECT_FALSE(b->isCheckable());
}

TEST(MainForm, TextsAndTitle) {
    FakeResources resources;
    MainForm f;
    f.build(kClinician);
    EXPECT_EQ(f.window->windowTitle(), "Corvane");
    // The texts are compared as stored, so the leading blanks, which set the words off from the
    // icon, and the doubled ampersand are part of them.
    gui_test::expect_texts(f.window.get(), {
        {"logoLabel", ""},
        {"quickStartGuidePushButton", " Quick Start Guide"},
        {"manageClientsPushButton", " Manage Clients"},
        {"manageSubscriptionPushButton", " Manage Subscription"},
        {"helpPushButton", " Help && Support"},
        {"logoutPushButton", " Log Out"},
        {"installOBSLabel", kObsWarning},
        {"installOBSPushButton", "Install OBS"},
        {"installVCamLabel", kVCamWarning},
        {"installVCamPushButton", "Set Up Virtual Camera"},
        {"videoFrameLabel", ""},
        {"cameraSelectLabel", "Camera source:"},
        {"startPushButton", " START"},
        {"overlayTogglePushButton", "HIDE COLORS"},
        {"stopPushButton", " END"},
        {"statusLabel", "Status"},
    });
    // The texts are already compared above; counting the lines guards the constants themselves,
    // because a break lost in both the form and the constant would go unnoticed.
    EXPECT_EQ(f.ui.installOBSLabel->text().split('\n').size(), 5);
    EXPECT_EQ(f.ui.installVCamLabel->text().split('\n').size(), 6);
    // The doubled ampersand shows one "&" and gives no keyboard mnemonic.
    EXPECT_TRUE(QKeySequence::mnemonic(f.ui.helpPushButton->text()).isEmpty());
    // A counter-check for the line before: it shows that mnemonic() does find a shortcut after a
    // single ampersand, so the empty result there is not due to the function finding none at all.
    EXPECT_FALSE(QKeySequence::mnemonic("&Help").isEmpty());
    // An empty text leaves a picture the controller put on the video label.
    QPixmap frame(96, 54);
    frame.fill(Qt::green);
    f.ui.videoFrameLabel->setPixmap(frame);
    f.ui.statusLabel->setText("Live");
    // Puts the status back to its default as well, so a controller that changes the language has
    // to set the current status again afterwards.
    f.ui.retranslateUi(f.window.get(), kClinician);
    EXPECT_FALSE(f.ui.videoFrameLabel->pixmap().isNull());
    EXPECT_EQ(f.ui.statusLabel->text(), "Status");
}

TEST(MainForm, EmptyTextKeepsTheLogoPicture) {
    MainForm f;  // the shipped logo
    f.build(kClinician);
    // Fatal, because if there were no picture to begin with, the check after retranslateUi would
    // say nothing about keeping it.
    ASSERT_FALSE(f.ui.logoLabel->pixmap().isNull());
    f.ui.retranslateUi(f.window.get(), kClinician);
    EXPECT_FALSE(f.ui.logoLabel->pixmap().isNull());
}

namespace {

// Marks every text of the "MainWindow" context and leaves others alone.
class MarkingTranslator : public QTranslator {
public:
    // A null string tells Qt that this translator has no entry, so the source text is used for
    // other contexts. In the form's context every source text comes back in brackets, which makes
    // a text that skipped the translator easy to see.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (qstrcmp(context, "MainWindow") != 0) return {};
        return QStringLiteral("[%1]").arg(QString::fromUtf8(source));
    }
    // The base class counts as empty while no catalogue is loaded, and installTranslator() does
    // not accept an empty translator as a successful installation.
    bool isEmpty() const override { return false; }
};

}  // namespace

TEST(MainForm, TextsGoThroughTheTranslatorButTheEmptyOnes) {
    FakeResources resources;
    MarkingTranslator translator;
    // Installed before the form is built, because the texts are looked up during the build, and
    // removed right after it so that other tests are not affected. The widgets keep the finished
    // strings.
    QCoreApplication::installTranslator(&translator);
    MainForm f;
    f.build(kClient);
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(f.window->windowTitle(), "[Corvane]");
    // The two empty texts have to stay empty. Had they been sent through the translator they would
    // read as a pair of brackets, and a real catalogue can answer an empty source with its header.
    gui_test::expect_texts(f.window.get(), {
        {"logoLabel", ""},
        {"helpPushButton", "[ Help && Support]"},
        {"startPushButton", "[ START]"},
        {"statusLabel", "[Status]"},
        {"videoFrameLabel", ""},
    });
}

TEST(MainForm, RetranslateFailsCleanlyWhenItCannotSetEveryText) {
    // In the first case the record has no role to look up. In the second the form was built for a
    // client and so has no Manage Clients button, but the new role asks for its text to be set.
    const struct {
        const char* label;
        QVariantMap built_for;
        QVariantMap given;
        bool missing_widget;  // else a missing credential
    } cases[] = {
        {"no role", kClinician, QVariantMap{}, false},
        {"another role than setupUi had", kClient, kClinician, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeResources resources;
        MainForm f;
        f.build(c.built_for);
        // Marks three texts, two that are set before the role matters and one that is set after
        // it. The outcome is the same for both kinds of failure, since both happen at the Manage
        // Clients step.
        f.window->setWindowTitle("x");
        f.ui.quickStartGuidePushButton->setText("x");
        f.ui.manageSubscriptionPushButton->setText("x");
        if (c.missing_widget)
            EXPECT_THROW(f.ui.retranslateUi(f.window.get(), c.given), gui::MissingWidget);
        else
            EXPECT_THROW(f.ui.retranslateUi(f.window.get(), c.given), gui::MissingCredential);
        // Steps up to the failure ran, later ones did not.
        EXPECT_EQ(f.window->windowTitle(), "Corvane");
        EXPECT_EQ(f.ui.quickStartGuidePushButton->text(), " Quick Start Guide");
        // The mark is still there, so a failed call leaves the form with some texts renewed and
        // others old; nothing is rolled back.
        EXPECT_EQ(f.ui.manageSubscriptionPushButton->text(), "x");
    }
    // Before setupUi there is nothing but the title to set.
    MainForm f;
    // A second Ui object with no widgets. The record is complete here, so the failure comes from
    // the missing widgets and not from the role.
    Ui_MainWindow unbuilt;
    EXPECT_THROW(unbuilt.retranslateUi(f.window.get(), kClinician), gui::MissingWidget);
    EXPECT_EQ(f.window->windowTitle(), "Corvane");
}

TEST(MainForm, ConnectsTheWindowsSlotsByName) {
    FakeResources resources;
    gui_test::FormWindow<Ui_MainWindow, SlotWindow> f;
    f.build(kClinician);
    f.ui.startPushButton->click();
    f.ui.quickStartGuidePushButton->click();
    EXPECT_EQ(f.window->starts, 1);
    EXPECT_EQ(f.window->quick_starts, 1);
    // A button that was not clicked has to stay at 0, which would not be so if a slot were
    // connected to a neighbouring button.
    EXPECT_EQ(f.window->manage_clients, 0);
}

TEST(MainForm, PaintsTheMainSurfacesInTheirColours) {
    MainForm f;  // shipped images
    f.build(kClinician);
    const QImage image = gui_test::render(f.window.get());
    ASSERT_EQ(image.size(), QSize(1300, 800));
    const Ui_MainWindow& ui = f.ui;
    QWidget* w = f.window.get();
    // A point dx pixels in from the left edge at half height. There the rounded corners play no
    // part, so even 10 pixels in, the colour is the button's own although its corners have a
    // radius of 18.
    auto left_inside = [&](QWidget* widget, int dx) {
        const QRect r = gui_test::rect_in(w, widget);
        return QPoint(r.left() + dx, r.center().y());
    };
    // The spacer's geometry is relative to the sidebar, so it is moved by the sidebar's position
    // to match the picture of the whole window. Its middle is a spot with no widget on it, where
    // the sidebar's own colour shows.
    const QRect free_sidebar = ui.verticalSpacer_end->geometry().translated(gui_test::rect_in(w, ui.sidebar).topLeft());
    // The positions are worked out from the widgets where possible, so that a changed layout moves
    // them along. The point below the card is 12 pixels under its edge, in the middle of the 24
    // pixel margin.
    const struct {
        const char* surface;
        QPoint at;
        QColor colour;
    } samples[] = {
        {"teal page", QPoint(10, 10), QColor("#1AA3BB")},
        {"page below the card", QPoint(650, gui_test::rect_in(w, ui.card).bottom() + 12), QColor("#1AA3BB")},
        {"white card", gui_test::rect_in(w, ui.content).topLeft() + QPoint(10, 10), QColor("white")},
        {"grey sidebar", free_sidebar.center(), QColor("#F3F4F6")},
        {"black video", gui_test::rect_in(w, ui.videoFrameLabel).center(), QColor("#000000")},
        {"green start", left_inside(ui.startPushButton, 10), QColor("#22C55E")},
        {"amber overlay toggle", left_inside(ui.overlayTogglePushButton, 10), QColor("#F59E0B")},
        {"red end", left_inside(ui.stopPushButton, 10), QColor("#EF4444")},
        {"red install OBS", left_inside(ui.installOBSPushButton, 8), QColor("#EF4444")},
        {"red set up camera", left_inside(ui.installVCamPushButton, 8), QColor("#EF4444")},
        {"white combo box", left_inside(ui.cameraComboBox, 4), QColor("white")},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.surface);
        EXPECT_LE(gui_test::colour_distance(image.pixelColor(s.at), s.colour), 2)
            << gui_test::hex(image.pixelColor(s.at)).toStdString() << " at " << s.at.x() << "," << s.at.y();
    }
    // The card's corner is rounded: its very corner pixel shows the page.
    const QRect card = gui_test::rect_in(w, ui.card);
    // The corner pixel may carry a trace of the card's smoothed edge, hence the tolerance of 40
    // instead of the 2 used for flat surfaces.
    EXPECT_LE(gui_test::colour_distance(image.pixelColor(card.topRight()), QColor("#1AA3BB")), 40);
    // Warning texts are red.
    const QColor red("#EF4444");
    // The letters are the darkest thing in the label, so the darkest pixel is the best measure of
    // their colour; those at the edges are mixed with the light sidebar.
    EXPECT_LE(gui_test::colour_distance(gui_test::darkest_in(image, gui_test::rect_in(w, ui.installOBSLabel)), red), 40);
    EXPECT_LE(gui_test::colour_distance(gui_test::darkest_in(image, gui_test::rect_in(w, ui.installVCamLabel)), red), 40);
}

// Navigation texts are dark grey, and light grey on a button a controller
// has disabled.
TEST(MainForm, DisabledNavigationButtonsShowGreyText) {
    const struct {
        bool enabled;
        QColor text;
    } cases[] = {{true, QColor("#374151")}, {false, QColor("#9CA3AF")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled ? "enabled" : "disabled");
        MainForm f;
        f.build(kClinician);
        // Done before rendering, because the style sheet's rule for the disabled state is applied
        // when the button is painted.
        f.ui.helpPushButton->setEnabled(c.enabled);
        const QImage image = gui_test::render(f.window.get());
        // Right of the icon: the text only.
        QRect text = gui_test::rect_in(f.window.get(), f.ui.helpPushButton);
        // Moves the left edge past the 14 pixel padding and the icon. The icon may hold pixels
        // darker than the text, and the search for the darkest pixel would then find those.
        text.setLeft(text.left() + 40);
        EXPECT_LE(gui_test::colour_distance(gui_test::darkest_in(image, text), c.text), 24)
            << gui_test::hex(gui_test::darkest_in(image, text)).toStdString();
    }
}

// A filled button that a controller has disabled turns grey with light grey
// text, whatever its colour, and hovering it does not bring its colour
// back.
TEST(MainForm, DisabledFilledButtonsTurnGrey) {
    const QColor grey("#E5E7EB"), grey_text("#9CA3AF");
    // The enabled pass shows that the buttons do have their own colours to begin with; without it
    // the grey check would also pass for buttons that are grey all the time.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        MainForm f;
        f.build(kClinician);
        const Ui_MainWindow& ui = f.ui;
        const struct {
            QPushButton* button;
            QColor colour;
        } buttons[] = {
            {ui.startPushButton, QColor("#22C55E")},      {ui.overlayTogglePushButton, QColor("#F59E0B")},
            {ui.stopPushButton, QColor("#EF4444")},       {ui.installOBSPushButton, QColor("#EF4444")},
            {ui.installVCamPushButton, QColor("#EF4444")},
        };
        for (const auto& b : buttons) b.button->setEnabled(enabled);
        QWidget* w = f.window.get();
        // Shows and lays out the window first, so that the button has its final place when the
        // pointer is put over it.
        gui_test::render(w);
        // The pointer over END: a disabled button shows no hover colour.
        const QImage image = gui_test::render_hovered(w, ui.stopPushButton);
        for (const auto& b : buttons) {
            SCOPED_TRACE(b.button->objectName().toStdString());
            const QRect r = gui_test::rect_in(w, b.button);
            const QColor fill = image.pixelColor(r.left() + 10, r.center().y());
            if (enabled) {
                // The tolerance of 40 is for END, whose hover colour #DC2626 differs from #EF4444
                // by 19 in red and by 30 in green and blue. The other buttons show their normal
                // colour.
                EXPECT_LE(gui_test::colour_distance(fill, b.colour), 40) << gui_test::hex(fill).toStdString();
                EXPECT_EQ(gui_test::count_near(image, r, grey, 4), 0);
            } else {
                EXPECT_LE(gui_test::colour_distance(fill, grey), 2) << gui_test::hex(fill).toStdString();
                // Searches the whole button and not one point, so a coloured border or corner left
                // behind would be found as well.
                EXPECT_EQ(gui_test::count_near(image, r, b.colour, 30), 0);
                // The label is still there, in light grey.
                EXPECT_GT(gui_test::count_near(image, r, grey_text, 30), 10);
            }
        }
    }
}

// Closed, the combo box shows the arrow of "gui/6.png"; with its list open,
// the one of "gui/9.png".
TEST(MainForm, ComboBoxArrowFollowsTheListState) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeResources resources(dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkpath("gui"));
    const QColor closed(255, 0, 0), open(0, 0, 255);
    for (const auto& [file, colour] : {std::pair{"gui/6.png", closed}, std::pair{"gui/9.png", open}}) {
        // The same 14 by 14 size that the sheet gives the arrow, so the picture is shown unscaled:
        // 196 pixels of one colour, of which the checks below ask for more than 50.
        QImage image(14, 14, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(resources.path(file), "PNG"));
    }
    MainForm f;
    f.build(kClinician);
    // The list needs an entry because QComboBox opens no popup while it is empty, and the arrow
    // would then never change.
    f.ui.cameraComboBox->addItem("Camera 0");
    QWidget* w = f.window.get();
    QImage image = gui_test::render(w);
    const QRect combo = gui_test::rect_in(w, f.ui.cameraComboBox);
    EXPECT_GT(gui_test::count_near(image, combo, closed, 10), 50);
    // Checking that the other colour is absent matters as much as finding the right one, because
    // it rules out both arrows being painted over each other.
    EXPECT_EQ(gui_test::count_near(image, combo, open, 10), 0);

    f.ui.cameraComboBox->showPopup();
    QCoreApplication::processEvents();
    // The open list is a window of its own and is not part of this picture, so the blue pixels
    // come from the arrow and not from the list. The window is grabbed directly, with the popup
    // still open.
    image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_GT(gui_test::count_near(image, combo, open, 10), 50);
    EXPECT_EQ(gui_test::count_near(image, combo, closed, 10), 0);
    // Closes the list before the form is destroyed, so that no open popup is left to take the
    // input in the tests that follow.
    f.ui.cameraComboBox->hidePopup();
}

TEST(FormSupport, ScopedLookupsNestAndRestore) {
    // Read before any fake exists, so that the last check can tell the real lookup from a leftover
    // one.
    const QString real = gui::bundled_path("gui/4.png");
    {
        FakeResources outer("/outer");
        {
            FakeResources inner("/inner");
            // The innermost fake answers. The outer one is still alive but takes no part until the
            // inner one is gone.
            EXPECT_EQ(gui::bundled_path("gui/4.png"), "/inner/gui/4.png");
        }
        // The inner fake has to bring back the one before it and not the real lookup. Tests depend
        // on this when they create a fake for each case of a loop.
        EXPECT_EQ(gui::bundled_path("gui/4.png"), "/outer/gui/4.png");
    }
    EXPECT_EQ(gui::bundled_path("gui/4.png"), real);
}

#include "main_form_test.moc"
