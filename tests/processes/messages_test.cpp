// The per-frame records and the message tuples.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "signal/signal_quality_states.h"
#include "processes/messages.h"

namespace {

using processes::AnalysisMessage;
using processes::CaptureMessage;
using processes::ResultMessage;

TEST(Records, MeasurementRecordHasItsFieldsInCsvOrderWithInitialValues) {
    const host::Dict rec = processes::new_phys_data_dict(1.25, 29.5);
    const std::vector<std::string> expected_order = {
        "time", "fps", "pulse_wave", "hr", "pulse_amplitude", "pulse_slope", "lf_hrv",
        "vasomotor_mag", "rsa_mag", "rsa_freq", "rsa_base", "rsa_std", "ibi", "color_red",
        "color_green", "bad_face", "bad_ibi", "bad_rsa", "face_confidence", "face_count",
        "skin_red", "skin_mask_px", "pulse_quality", "pulse_quality_state", "pulse_quality_cause",
        "rsa_quality", "rsa_quality_state", "rsa_quality_cause", "rsa_conf_p10", "rsa_step_count",
        "rsa_contam_frac"};
    ASSERT_EQ(rec.keys(), expected_order);

    EXPECT_TRUE(host::identical(rec.at("time"), host::Value(1.25)));
    EXPECT_TRUE(host::identical(rec.at("fps"), host::Value(29.5)));
    for (const char* flag : {"bad_face", "bad_ibi", "bad_rsa"})
        EXPECT_TRUE(host::identical(rec.at(flag), host::Value(false))) << flag;
    EXPECT_TRUE(host::identical(rec.at("pulse_quality_state"), host::Value(app::STATE_WARMUP)));
    EXPECT_TRUE(host::identical(rec.at("rsa_quality_state"), host::Value(app::RSA_STATE_WARMUP)));
    for (const char* cause : {"pulse_quality_cause", "rsa_quality_cause"})
        EXPECT_TRUE(host::identical(rec.at(cause), host::Value(""))) << cause;
    // Every other field is a real NaN (not none, not an integer).
    int nan_fields = 0;
    for (const host::DictEntry& e : rec.entries()) {
        if (e.value.is_real() && std::isnan(e.value.as_real())) ++nan_fields;
    }
    EXPECT_EQ(nan_fields, 31 - 2 - 3 - 2 - 2);
}

TEST(Records, DisplayRecordStartsWithTheBlankImageAndZeroMeter) {
    const cv::Mat blank = processes::new_blank_image();
    ASSERT_EQ(blank.size(), cv::Size(300, 300));
    ASSERT_EQ(blank.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
    // Each pass gets its own blank image.
    EXPECT_NE(processes::new_blank_image().data, blank.data);

    const host::Dict disp = processes::new_display_dict(blank);
    EXPECT_EQ(disp.keys(), (std::vector<std::string>{"camera", "face", "mask", "corvane_output",
                                                     "scale", "marker_color", "bad_data",
                                                     "rsa_fill", "rsa_size", "baseline_fill",
                                                     "baseline_size"}));
    for (const char* image : {"camera", "face", "mask", "corvane_output"})
        EXPECT_EQ(disp.at(image).as_image().data, blank.data) << image;
    EXPECT_TRUE(host::identical(disp.at("marker_color"), host::tuple(0, 0, 0)));
    EXPECT_TRUE(host::identical(disp.at("bad_data"), host::Value(false)));
    for (const char* count : {"scale", "rsa_fill", "rsa_size", "baseline_fill", "baseline_size"})
        EXPECT_TRUE(host::identical(disp.at(count), host::Value(0))) << count;
}

TEST(Messages, CameraUnavailableIsFalseWithoutFrame) {
    EXPECT_TRUE(host::identical(processes::CAMERA_UNAVAILABLE, host::tuple(false, nullptr)));
    const CaptureMessage m = CaptureMessage::from_value(processes::CAMERA_UNAVAILABLE);
    EXPECT_FALSE(m.ret);
    EXPECT_FALSE(m.frame.has_value());
}

TEST(Messages, AnalysisMessageKeepsItsFieldsInOrder) {
    AnalysisMessage m{processes::new_phys_data_dict(0.0, 30.0),
                      processes::new_display_dict(processes::new_blank_image()), 30,
                      {0.5, 0.25}, 150};
    const host::Value v = m.to_value();
    const host::List& f = v.as_tuple().items;
    ASSERT_EQ(f.size(), 5u);
    EXPECT_TRUE(host::identical(f[2], host::Value(30)));
    EXPECT_TRUE(host::identical(f[3], host::Value(host::List{0.5, 0.25})));
    EXPECT_TRUE(host::identical(f[4], host::Value(150)));
    const AnalysisMessage back = AnalysisMessage::from_value(v);
    EXPECT_EQ(back.ibi_win, m.ibi_win);
    EXPECT_TRUE(host::identical(back.phys_data_dict, m.phys_data_dict));
}

TEST(Messages, ReceiverRefusesAMessageWithAnotherFieldCount) {
    const host::Value rec = processes::new_phys_data_dict(0.0, 30.0);
    const host::Value disp = processes::new_display_dict(processes::new_blank_image());
    struct Case {
        const char* name;
        std::function<void()> take;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"capture of 3", [] { CaptureMessage::from_value(host::tuple(true, cv::Mat(), 1)); },
         "CaptureMessage: expected 2 fields, got 3"},
        {"analysis of 4",
         [&] { AnalysisMessage::from_value(host::tuple(rec, disp, 30, host::List{})); },
         "AnalysisMessage: expected 5 fields, got 4"},
        {"analysis of 6",
         [&] { AnalysisMessage::from_value(host::tuple(rec, disp, 30, host::List{}, 150, 0)); },
         "AnalysisMessage: expected 5 fields, got 6"},
        {"result of 1", [&] { ResultMessage::from_value(host::tuple(rec)); },
         "ResultMessage: expected 2 fields, got 1"},
        {"result as map", [&] { ResultMessage::from_value(rec); },
         "ResultMessage: expected a tuple of 2 fields, got"},
    };
    for (const Case& c : cases) {
        try {
            c.take();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
