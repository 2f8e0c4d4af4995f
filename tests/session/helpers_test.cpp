// The helpers the session draws and reports with: the quality banner state,
// the meter, the warning band, camera profiles and the session upload.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "session/banner_state.h"
#include "settings/constants.h"
#include "session/meter_overlay.h"
#include "session/camera_profile.h"
#include "signal/signal_quality_states.h"
#include "session/upload_session.h"
#include "host/textforms.h"
#include "tests/processes/support.h"

namespace {

using settings::Constants;
using processes_test::StdoutCapture;

// ---------------------------------------------------------------- banner

struct BannerStep {
    // Seconds on one running clock: the steps share a banner, so each step's time must be later
    // than the one before it.
    double now;
    bool bad_data = false, bad_face = false, multiple = false;
    std::string expected;
};

// Replays one timeline through a single banner and reads the message after each update, so every
// expected text depends on all the steps above it.
TEST(WarningBannerState, ShowsASustainedProblemAndHidesItAfterItHasGone) {
    const std::string no_face = "Face not found - look at the camera";
    const std::string faces = "More than one face in view - keep one person in the picture";
    const std::string unsteady = "Unsteady signal - hold still";
    // The first number is how long a problem must last before it shows, the second how long the
    // message is held once the problem has gone.
    session::WarningBannerState banner(2.0, 3.0);
    // The hold counts from the first good update, not the last bad one: good again at 4.0 plus 3 s
    // gives 7.0, so 6.9 still shows the text. At 3.0 the message changes at once although several
    // faces were only just reported, because a banner already on show does not wait again for a
    // new text. The problem that starts at 9.0 shows at 11.0, two seconds on.
    const std::vector<BannerStep> steps = {
        {0.0, false, true, false, ""},          // a problem starts
        {1.0, false, true, false, ""},          // not yet sustained
        {2.0, false, true, false, no_face},     // shown after 2 s
        {3.0, true, true, true, faces},         // several faces come first
        {4.0, false, false, false, faces},      // gone, but held
        {6.9, false, false, false, faces},
        {7.0, false, false, false, ""},         // hidden 3 s after it went
        {8.0, true, false, false, ""},
        {8.5, false, false, false, ""},         // one bad result never shows
        {9.0, true, false, false, ""},
        {11.0, true, false, false, unsteady},
    };
    for (const BannerStep& s : steps) {
        // The two fixed false arguments keep the remaining conditions out of this timeline; the
        // flag for several faces comes last.
        banner.update(s.now, s.bad_data, s.bad_face, false, false, s.multiple);
        EXPECT_EQ(banner.message(), s.expected) << "at " << s.now;
    }
}

// Notices set through the setters can be read straight away, without an update in between, while a
// poor pulse quality still has to last like the problems found in the frames.
TEST(WarningBannerState, NoticesOfTheMonitorAndTheCameraNeedNoDelay) {
    // The third number is how long a capture notice stays up, in seconds.
    session::WarningBannerState banner(2.0, 3.0, 10.0);
    banner.update(0.0, false, false, false, false, false);
    banner.set_capture_condition("dark_scene");
    EXPECT_EQ(banner.message(), "Scene too dark - add light in front of the face");
    banner.update(1.0, false, false, false, false, false);  // the notice's time starts here
    // Lag takes the place of the scene notice without discarding it: once the lag is cleared, the
    // scene text is back for the rest of its time.
    banner.set_video_lag(true);
    EXPECT_EQ(banner.message(), "Video is lagging - readings trail real time");
    banner.set_video_lag(false);
    // The notice's ten seconds run from the update at 1.0, so it is still there at 10.9 and gone
    // at 11.0.
    banner.update(10.9, false, false, false, false, false);
    EXPECT_EQ(banner.message(), "Scene too dark - add light in front of the face");
    banner.update(11.0, false, false, false, false, false);
    EXPECT_EQ(banner.message(), "");

    // The state makes this a problem and the reason picks the text. No frame flag is set, yet the
    // 2 s delay applies: it starts with the update at 12.0 and the message is due at 14.0.
    banner.set_pulse_quality(signal_proc::STATE_INSUFFICIENT, "low_snr");
    banner.update(12.0, false, false, false, false, false);
    banner.update(14.0, false, false, false, false, false);
    EXPECT_EQ(banner.message(), "Pulse too faint to read - add soft, even light on the face");
    EXPECT_EQ(session::capture_condition_text("too_bright"), "Too much light on the face - soften the light");
}

TEST(AddWarningBanner, DrawsABandAcrossTheTopOnly) {
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    // An empty message means no band, so the picture must come back with the same pixels.
    const cv::Mat same = session::add_warning_banner(frame, "");
    EXPECT_EQ(cv::norm(same, frame, cv::NORM_INF), 0.0);

    const cv::Mat drawn = session::add_warning_banner(frame, "Face not found - look at the camera");
    EXPECT_EQ(drawn.size(), frame.size());
    // NORM_INF is the largest difference of any single channel value: above zero means something
    // was drawn, exactly zero means every pixel is equal.
    EXPECT_GT(cv::norm(drawn.rowRange(0, 40), frame.rowRange(0, 40), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(drawn.rowRange(40, 480), frame.rowRange(40, 480), cv::NORM_INF), 0.0);
    // A const cv::Mat does not protect its pixels, since copies of it share them. Comparing with a
    // newly made picture shows that the input itself was not drawn on.
    EXPECT_EQ(cv::norm(frame, cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
}

// ---------------------------------------------------------------- meter

TEST(Meter, GradientRunsFromRedAtTheTopToGreenAtTheBottom) {
    // The bar is sized from the picture's height: 720 rows give a bar of 432, which is 0.6 of the
    // height.
    const session::MeterGradient m = session::create_meter_gradient(720);
    EXPECT_EQ(m.meter_height, 432);
    EXPECT_EQ(m.meter_width, 36);
    EXPECT_EQ(m.gradient.size(), cv::Size(36, 432));
    // OpenCV keeps colours as blue, green, red, so (0, 0, 255) is red; at() takes the row first,
    // then the column.
    EXPECT_EQ(m.gradient.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(m.gradient.at<cv::Vec3b>(431, 35), cv::Vec3b(0, 255, 0));
    // Halfway down, red and green are both near full, so the bar passes through yellow instead of
    // a dark mixture. With 432 rows the exact middle lies between rows 215 and 216, hence the
    // small tolerance.
    const cv::Vec3b middle = m.gradient.at<cv::Vec3b>(216, 0);
    EXPECT_EQ(middle[0], 0);
    EXPECT_GE(middle[1], 250);
    EXPECT_GE(middle[2], 250);
    // The scale runs from -255, green, to 255, red. Above zero red stays full and green falls by
    // the scale: 100 leaves 255 - 100 = 155.
    EXPECT_EQ(session::meter_colour(-255), cv::Scalar(0, 255, 0));
    EXPECT_EQ(session::meter_colour(100), cv::Scalar(0, 155, 255));
}

TEST(Meter, OverlayDrawsOnACopyWithTheMarkerAtItsPosition) {
    const session::MeterGradient m = session::create_meter_gradient(480);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(30, 30, 30));
    const cv::Scalar marker(255, 0, 255);  // a colour the bar never has
    struct Case {
        std::int64_t scale;
        int row;  // of the marker line, in the frame
    };
    // The bar is centred from top to bottom: a bar of 288 rows in 480 would start at row 96.
    const int top = (480 - m.meter_height) / 2;
    // A bar of h rows has h - 1 steps between its first and last row, so scale 0 lies (h - 1) / 2
    // below the top, rounded to a whole row.
    const int middle = top + static_cast<int>(std::lround((m.meter_height - 1) / 2.0));
    // The scale grows upwards while rows count downwards, so 255 is the top row and -255 the last
    // one. 999 is beyond the range and must stop at the top, not leave the bar.
    const Case cases[] = {{255, top}, {-255, top + m.meter_height - 1}, {0, middle}, {999, top}};
    for (const Case& k : cases) {
        const cv::Mat out = session::add_meter_overlay(frame, k.scale, m.gradient, m.meter_height, m.meter_width,
                                                       marker, 1.0, std::nullopt);
        // The bar's left edge is two bar widths from the right border, which leaves a margin one
        // bar wide; half a width more is the middle of the bar.
        const int x = 640 - 2 * m.meter_width + m.meter_width / 2;
        EXPECT_EQ(out.at<cv::Vec3b>(k.row, x), cv::Vec3b(255, 0, 255)) << "scale " << k.scale;
    }
    EXPECT_EQ(cv::norm(frame, cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 30, 30)), cv::NORM_INF), 0.0);

    // Opacity 0 leaves the bar's pixels as the picture had them; the left
    // half of the picture is never touched.
    const cv::Mat faded =
        session::add_meter_overlay(frame, 0, m.gradient, m.meter_height, m.meter_width, marker, 0.0, std::nullopt);
    // This point lies inside the bar, five rows down and three columns in, and so would show the
    // gradient at any visible opacity.
    EXPECT_EQ(faded.at<cv::Vec3b>(top + 5, 640 - 2 * m.meter_width + 3), cv::Vec3b(30, 30, 30));
    EXPECT_EQ(cv::norm(faded.colRange(0, 320), frame.colRange(0, 320), cv::NORM_INF), 0.0);
    // A picture too small for a bar comes back as it is.
    const cv::Mat tiny(20, 20, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(cv::norm(session::add_meter_overlay(tiny, 0, m.gradient, m.meter_height, m.meter_width, marker, 1.0,
                                                  std::nullopt),
                       tiny, cv::NORM_INF),
              0.0);
}

TEST(Meter, DrawingInPlaceGivesTheCopysPixels) {
    // A noisy picture, so that blending shows every pixel's own value.
    cv::Mat camera(720, 1280, CV_8UC3);
    // The upper bound of randu is exclusive, so the values cover 0 to 255.
    cv::randu(camera, 0, 256);
    const session::MeterGradient m = session::create_meter_gradient(720);
    const cv::Scalar marker(0, 120, 255);
    struct Case {
        const char* what;
        cv::Mat frame;
        std::int64_t scale;
        double alpha;
        std::optional<session::MeterLabel> label;
    } cases[] = {
        {"bar, marker and label", camera, 120, 1.0, session::MeterLabel{{"HR 72 bpm", "RSA 45 ms"}, false}},
        {"half faded, provisional", camera, -200, 0.5, session::MeterLabel{{"Meter provisional"}, true}},
        {"no label", camera, 0, 0.35, std::nullopt},
        {"bar shrunk to a short picture", camera.rowRange(0, 200), 255, 1.0, session::MeterLabel{{"HR 60 bpm"}, false}},
        {"too small for a bar", camera(cv::Rect(0, 0, 40, 30)), 0, 1.0, session::MeterLabel{{"HR 60 bpm"}, false}},
        {"not three channels", cv::Mat(100, 200, CV_8UC1, cv::Scalar(7)), 0, 1.0, std::nullopt},
    };
    // The gradient was made for 720 rows and is passed unchanged to smaller pictures, so both
    // drawing functions have to fit or skip the bar themselves.
    for (const Case& k : cases) {
        const cv::Mat copy = session::add_meter_overlay(k.frame, k.scale, m.gradient, m.meter_height, m.meter_width,
                                                        marker, k.alpha, k.label);
        // Several cases are views of the same camera picture, and drawing into one of them would
        // change the input of the cases after it. The clone keeps them independent.
        cv::Mat in_place = k.frame.clone();
        const uchar* pixels = in_place.data;
        session::draw_meter_overlay(in_place, k.scale, m.gradient, m.meter_height, m.meter_width, marker, k.alpha,
                                    k.label);
        // A changed data pointer would mean that the function had put a new picture in the
        // caller's variable, which equal pixels alone would not reveal.
        EXPECT_EQ(in_place.data, pixels) << k.what;  // the picture's own pixels, no new picture
        // Size and type must agree before the comparison below, because cv::norm throws on
        // pictures that differ in either.
        ASSERT_EQ(in_place.size(), copy.size()) << k.what;
        ASSERT_EQ(in_place.type(), copy.type()) << k.what;
        EXPECT_EQ(cv::norm(in_place, copy, cv::NORM_INF), 0.0) << k.what;
    }
}

TEST(Meter, LabelLinesLookAsTheFontDrawsThemWhereverTheyFall) {
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, 0, 256);
    // What the font draws straight onto the picture, a dark outline two
    // pixels wider, then the white letters, on a picture with room around
    // it (the font's strokes change near a picture's edge), cut back.
    const auto font = [](cv::Mat& img, const std::string& text, cv::Point at, double size, int thick) {
        // The border has to be wide enough for the text that is cut by the corners: the anchor
        // (-20, 8) becomes (80, 108), well inside the widened picture.
        constexpr int room = 100;
        cv::Mat wide;
        cv::copyMakeBorder(img, wide, room, room, room, room, cv::BORDER_CONSTANT, cv::Scalar::all(128));
        at += cv::Point(room, room);
        cv::putText(wide, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar::all(0), thick + 2, cv::LINE_AA);
        cv::putText(wide, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar::all(255), thick, cv::LINE_AA);
        // The cut-out has the size and type of img, so copyTo writes into its existing pixels.
        wide(cv::Rect(room, room, img.cols, img.rows)).copyTo(img);
    };
    // Neighbouring cases differ in just the text, the size or the thickness at the same place, so
    // a kept line reused for the wrong one of them would show as a difference.
    struct Case {
        const char* text;
        cv::Point at;
        double size;
        int thick;
    } cases[] = {
        {"HR 72 bpm", {300, 240}, 0.53, 1},
        {"HR 73 bpm", {300, 240}, 0.53, 1},  // the same place, the next reading
        {"RSA 45 ms", {300, 240}, 1.2, 1},   // the same line at another scale
        {"RSA 45 ms", {300, 240}, 1.2, 3},
        {"Creating baseline 25%", {-20, 8}, 0.8, 1},        // cut by the top left corner
        {"Meter provisional", {560, 478}, 0.8, 2},          // cut by the bottom right one
        {"No face - readings paused", {900, 100}, 0.6, 1},  // wholly outside
    };
    for (int round = 0; round < 2; ++round) {  // drawn afresh, then as kept
        for (const Case& k : cases) {
            cv::Mat expected = noise.clone();
            font(expected, k.text, k.at, k.size, k.thick);
            cv::Mat drawn = noise.clone();
            session::draw_outlined_text(drawn, k.text, k.at, k.size, k.thick);
            // The same letters in the same place: only the blending of their
            // anti-aliased edges may round differently.
            cv::Mat diff;
            cv::absdiff(drawn, expected, diff);
            // A letter that is shifted or missing would differ by far more than 8 out of 255 at
            // its strokes.
            EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8.0) << k.text << " round " << round;
            // reshape(1) lays the three channels out as one, so the first mean covers them all.
            // Over 480 x 640 x 3 = 921600 values, 0.05 allows a summed difference of 46080.
            EXPECT_LE(cv::mean(diff.reshape(1))[0], 0.05) << k.text << " round " << round;
            // Both must touch the picture or both leave it alone; the text at x = 900 lies beyond
            // the 640 columns and may change nothing.
            EXPECT_EQ(cv::norm(drawn, noise, cv::NORM_INF) > 0, cv::norm(expected, noise, cv::NORM_INF) > 0) << k.text;
        }
    }
}

// A record of a session past its warm-up (the baseline exists).
processes::MeasurementRecord live_record() {
    processes::MeasurementRecord record;
    record.color_red = 128;
    return record;
}

TEST(Meter, LabelShowsOnlyFiniteReadings) {
    processes::MeasurementRecord record = live_record();
    record.hr = 71.6;
    // A reading that is not a number loses its whole line instead of being shown as text.
    record.rsa_mag = host::nan();
    EXPECT_EQ(session::build_meter_label(record, {}).lines, std::vector<std::string>{"HR 72 bpm"});
    record.rsa_mag = 44.5;
    // Readings are shown as whole numbers, and an exact half goes to the even neighbour: 44.5
    // becomes 44, while 71.6 becomes 72.
    EXPECT_EQ(session::build_meter_label(record, {}).lines, (std::vector<std::string>{"HR 72 bpm", "RSA 44 ms"}));
    record.hr = std::numeric_limits<double>::infinity();
    EXPECT_EQ(session::build_meter_label(record, {}).lines, std::vector<std::string>{"RSA 44 ms"});
}

TEST(Meter, LabelHidesReadingsTheirMonitorCallsUntrustworthy) {
    processes::MeasurementRecord record = live_record();
    record.hr = 71.6;
    record.rsa_mag = 44.5;
    // The middle states, marginal and doubtful, still show their readings; only the worst state of
    // a monitor hides one. Each monitor decides about its own line, so the other reading stays.
    record.pulse_quality_state = signal_proc::STATE_MARGINAL;
    record.rsa_quality_state = signal_proc::RSA_STATE_DOUBTFUL;
    EXPECT_EQ(session::build_meter_label(record, {}).lines, (std::vector<std::string>{"HR 72 bpm", "RSA 44 ms"}));
    record.pulse_quality_state = signal_proc::STATE_INSUFFICIENT;
    EXPECT_EQ(session::build_meter_label(record, {}).lines, std::vector<std::string>{"RSA 44 ms"});
    record.pulse_quality_state = signal_proc::STATE_GOOD;
    record.rsa_quality_state = signal_proc::RSA_STATE_UNRELIABLE;
    EXPECT_EQ(session::build_meter_label(record, {}).lines, std::vector<std::string>{"HR 72 bpm"});
}

// ---------------------------------------------------------------- profiles

class SettingsTest : public ::testing::Test {
protected:
    // The settings are shared by the whole process. Resetting them before and after each test
    // keeps a value set by one from reaching the next, also when a test stops early.
    void SetUp() override { Constants::reset_defaults(); }
    void TearDown() override { Constants::reset_defaults(); }
};

TEST_F(SettingsTest, CameraProfilesMatchTheDeviceNameIgnoringCase) {
    // Stands in for the device list: only index 1 has a name, and an empty name means that the
    // device is unknown.
    auto lookup = [](std::int64_t index) { return index == 1 ? std::string("HD Pro Webcam C920") : std::string(); };
    EXPECT_FALSE(session::resolve_camera_profile(1, lookup));  // no profiles configured

    host::Dict c920;
    c920.set("gain_cap", 64);
    c920.set("face_red_low", 70);
    // A level set to none is kept apart from one that is absent: it comes back as NaN and prints
    // as None, whereas a missing key gives an empty optional, as for Brio below.
    c920.set("face_red_high", host::Value());  // no upper level known
    host::Dict profiles;
    profiles.set("Brio", host::Dict{{"gain_cap", 10}});
    profiles.set("c920", c920);
    Constants::set("CAMERA_PROFILES", profiles);

    const std::optional<capture::CameraProfile> p = session::resolve_camera_profile(1, lookup);
    ASSERT_TRUE(p);
    // The match reports the key as it is written in the settings, not the device's own spelling
    // with the capital C.
    EXPECT_EQ(p->matched, "c920");
    EXPECT_EQ(p->gain_cap, 64.0);
    EXPECT_EQ(p->face_red_low, 70.0);
    EXPECT_TRUE(std::isnan(p->face_red_high.value()));
    EXPECT_EQ(capture::profile_number_text(p->gain_cap), "64");
    EXPECT_EQ(capture::profile_number_text(p->face_red_high), "None");
    // Text holding a number is looked up like the index itself.
    EXPECT_EQ(session::resolve_camera_profile("1", lookup)->matched, "c920");
    // Other text is compared with the profile keys directly, so a device path can name its camera;
    // the lookup knows nothing of this one.
    EXPECT_EQ(session::resolve_camera_profile("0x1234-logitech-brio", lookup)->matched, "Brio");
    EXPECT_EQ(session::resolve_camera_profile("0x1234-logitech-brio", lookup)->face_red_low, std::nullopt);
    // Neither an index without a name nor an empty source may match a profile.
    EXPECT_FALSE(session::resolve_camera_profile(0, lookup));
    EXPECT_FALSE(session::resolve_camera_profile("", lookup));
}

// ---------------------------------------------------------------- upload

class UploadTest : public SettingsTest {
protected:
    // The upload is given no folder and looks in the current one, so each test moves into its own
    // empty folder. The base class runs first to reset the settings.
    void SetUp() override {
        SettingsTest::SetUp();
        // mkdtemp writes the folder's final name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/corvane-upload-XXXXXX";
        dir_ = mkdtemp(pattern);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Go back before deleting, or the process would be left in a folder that no longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        SettingsTest::TearDown();
    }
    // Runs the upload with a recording function in place of the network and returns what was
    // printed. Each call is noted as address, file name and first header, and is answered with the
    // current status.
    std::string upload(const host::Value& credentials) {
        StdoutCapture out;
        session::uploadToAWS(credentials, [this](const std::string& url, const std::string& path,
                                                 const std::vector<std::string>& headers) {
            sent.push_back(url + " " + std::filesystem::path(path).filename().string() + " " + headers.at(0));
            return status;
        });
        return out.text();
    }
    std::filesystem::path dir_, old_;
    // Grows over all uploads of one test and is not cleared between them.
    std::vector<std::string> sent;
    // Read at the time of each call, so a test can change the answer between two uploads.
    long status = 200;
};

TEST_F(UploadTest, WithoutServiceTokenOrHttpsNothingIsSent) {
    std::ofstream("cvData_01_02_2025_10_00_00.csv") << "time\n";
    // This user has a token, so the first three cases can only be turned down for their address.
    // The last case has a good address and lacks the token.
    host::Dict user{{"role", "clinician"}, {"access_token", "s3cr3t-token"}};
    struct Case {
        host::Value url;
        host::Value credentials;
        std::string line;
    };
    // An address of none and an empty one both count as no service.
    const Case cases[] = {
        {host::Value(), user, "[Corvane] Session upload skipped: no upload service is configured\n"},
        {"", user, "[Corvane] Session upload skipped: no upload service is configured\n"},
        {"http://uploads.example/sessions", user,
         "[Corvane] Session upload skipped: the upload service address must use https\n"},
        {"https://uploads.example/sessions", host::Dict{{"role", "local"}},
         "[Corvane] Session upload skipped: the signed-in user has no upload token\n"},
    };
    for (const Case& k : cases) {
        Constants::set("SESSION_UPLOAD_URL", k.url);
        EXPECT_EQ(upload(k.credentials), k.line);
    }
    // One check after the loop is enough, as the list would still hold a call made in any of the
    // cases.
    EXPECT_TRUE(sent.empty());
}

TEST_F(UploadTest, SendsEachSessionFileWithTheTokenOnlyInTheHeader) {
    std::ofstream("cvData_01_02_2025_10_00_00.csv") << "time\n";
    std::ofstream("cvData_01_02_2025_11_00_00.csv") << "time\n";
    // Not named like a session file, so it must appear neither among the calls nor in the output.
    std::ofstream("notes.csv") << "x\n";
    const std::string token = "s3cr3t-token";
    // The address ends in a slash, which must not be doubled when the file name is added.
    Constants::set("SESSION_UPLOAD_URL", "https://uploads.example/sessions/");
    std::string text = upload(host::Dict{{"access_token", token}});
    // The whole list is compared, so the order counts too: the earlier file name goes first.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "https://uploads.example/sessions/cvData_01_02_2025_10_00_00.csv "
                        "cvData_01_02_2025_10_00_00.csv Authorization: Bearer s3cr3t-token",
                        "https://uploads.example/sessions/cvData_01_02_2025_11_00_00.csv "
                        "cvData_01_02_2025_11_00_00.csv Authorization: Bearer s3cr3t-token"}));
    EXPECT_EQ(text, "[Corvane] Session upload: sent cvData_01_02_2025_10_00_00.csv\n"
                    "[Corvane] Session upload: sent cvData_01_02_2025_11_00_00.csv\n");

    // The same two files are offered again, so a successful upload must have left them in the
    // folder.
    status = 403;
    // The token is also taken from id_token when there is no access_token.
    text = upload(host::Dict{{"id_token", token}});
    EXPECT_NE(text.find("[Corvane] Session upload failed for cvData_01_02_2025_10_00_00.csv: HTTP status 403\n"),
              std::string::npos);
    // A failure message is where a token or address could easily slip into the output; it may name
    // only the file and the status.
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("uploads.example"), std::string::npos);
    // The settings never hold the token.
    EXPECT_EQ(host::repr(Constants::snapshot()).find(token), std::string::npos);
}

TEST_F(UploadTest, TheRealTransportRefusesPlainHttp) {
    std::ofstream("cvData_01_02_2025_10_00_00.csv") << "time\n";
    // Called directly, without the address check of uploadToAWS in front, so the transport has to
    // refuse by itself, and with an exception instead of a status.
    EXPECT_THROW(session::https_put_file("http://127.0.0.1:9/x", "cvData_01_02_2025_10_00_00.csv", {}),
                 std::runtime_error);
}

TEST_F(SettingsTest, UploadIsOffAndHasNoBuiltInService) {
    // The fixture has just reset the settings, so these are the built-in defaults: an upload takes
    // both a switch and an address set on purpose.
    EXPECT_FALSE(Constants::flag("ENABLE_AWS_UPLOAD"));
    EXPECT_TRUE(Constants::get("SESSION_UPLOAD_URL").is_none());
}

}  // namespace
