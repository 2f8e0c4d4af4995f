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

// Turns a fresh record into a dict keyed by field name and checks names, order and starting values
// together. Other tests here reach record fields by position, so moving a field also shifts the
// indexes they use.
TEST(Records, MeasurementRecordHasItsFieldsInCsvOrderWithInitialValues) {
    const host::Dict rec = host::fields_to_dict(processes::MeasurementRecord(1.25, 29.5));
    const std::vector<std::string> expected_order = {
        "time", "fps", "pulse_wave", "hr", "pulse_amplitude", "pulse_slope", "lf_hrv",
        "vasomotor_mag", "rsa_mag", "rsa_freq", "rsa_base", "rsa_std", "ibi", "color_red",
        "color_green", "bad_face", "bad_ibi", "bad_rsa", "face_confidence", "face_count",
        "skin_red", "skin_mask_px", "pulse_quality", "pulse_quality_state", "pulse_quality_cause",
        "rsa_quality", "rsa_quality_state", "rsa_quality_cause", "rsa_conf_p10", "rsa_step_count",
        "rsa_contam_frac"};
    ASSERT_EQ(rec.keys(), expected_order);
    // The two iterators come from separate calls, so this comparison relies on field_names handing
    // back the same container each time.
    EXPECT_EQ(rec.keys(), std::vector<std::string>(host::field_names<processes::MeasurementRecord>().begin(),
                                                   host::field_names<processes::MeasurementRecord>().end()));

    EXPECT_TRUE(host::identical(rec.at("time"), host::Value(1.25)));
    EXPECT_TRUE(host::identical(rec.at("fps"), host::Value(29.5)));
    for (const char* flag : {"bad_face", "bad_ibi", "bad_rsa"})
        EXPECT_TRUE(host::identical(rec.at(flag), host::Value(false))) << flag;
    EXPECT_TRUE(host::identical(rec.at("pulse_quality_state"), host::Value(signal_proc::STATE_WARMUP)));
    EXPECT_TRUE(host::identical(rec.at("rsa_quality_state"), host::Value(signal_proc::RSA_STATE_WARMUP)));
    for (const char* cause : {"pulse_quality_cause", "rsa_quality_cause"})
        EXPECT_TRUE(host::identical(rec.at(cause), host::Value(""))) << cause;
    // Every other field is a real NaN (not none, not an integer).
    int nan_fields = 0;
    for (const host::DictEntry& e : rec.entries()) {
        // The kind is tested first, so as_real is asked only of values that hold a real; texts and
        // flags are passed over.
        if (e.value.is_real() && std::isnan(e.value.as_real())) ++nan_fields;
    }
    // Of the 31 fields, 2 are time and fps, 3 are flags, 2 are states and 2 are causes, which
    // leaves 22 NaNs. A new field with another starting value has to be subtracted here as well.
    EXPECT_EQ(nan_fields, 31 - 2 - 3 - 2 - 2);
}

// A count has an unset state beside its integer values: unset reads as NaN through to_real, and
// assigning an integer makes it known.
TEST(Records, CountsAreNanUntilSetThenIntegers) {
    processes::MeasurementRecord rec;
    EXPECT_FALSE(rec.color_red.known());
    EXPECT_TRUE(std::isnan(rec.color_red.to_real()));
    rec.color_red = 255;
    // Zero must stay apart from unset: it comes out of the dict as the integer 0, not as NaN.
    rec.face_count = 0;
    const host::Dict d = host::fields_to_dict(rec);
    EXPECT_TRUE(host::identical(d.at("color_red"), host::Value(255)));
    EXPECT_TRUE(host::identical(d.at("face_count"), host::Value(0)));
    // This check needs identical to accept two NaNs as the same value, which a plain comparison of
    // reals would not do.
    EXPECT_TRUE(host::identical(d.at("color_green"), host::Value(host::nan())));
    // What crosses a queue comes back with the same kinds.
    const processes::MeasurementRecord back = host::decode<processes::MeasurementRecord>(host::encode(rec));
    EXPECT_EQ(back.color_red, host::Count(255));
    EXPECT_EQ(back.face_count, host::Count(0));
    EXPECT_FALSE(back.color_green.known());
    // Comparing the whole dicts also covers the fields not named above, including those still NaN.
    EXPECT_TRUE(host::identical(host::fields_to_dict(back), d));
}

TEST(Records, DisplayRecordStartsWithoutPicturesAndWithTheMeterAtZero) {
    const cv::Mat blank = processes::new_blank_image();
    ASSERT_EQ(blank.size(), cv::Size(300, 300));
    ASSERT_EQ(blank.type(), CV_8UC3);
    // countNonZero takes single-channel images, so reshape(1) first views the three channels as
    // one plane of 300 rows by 900 columns.
    EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
    // Each call gives its own blank image.
    EXPECT_NE(processes::new_blank_image().data, blank.data);

    const processes::DisplayRecord disp;
    EXPECT_FALSE(disp.face || disp.mask || disp.corvane_output);
    EXPECT_EQ(disp.marker_color, (processes::BgrTriple{0, 0, 0}));
    EXPECT_FALSE(disp.bad_data);
    for (std::int64_t count : {disp.scale, disp.rsa_fill, disp.rsa_size, disp.baseline_fill, disp.baseline_size})
        EXPECT_EQ(count, 0);
    EXPECT_EQ(disp.pulse_quality_state, signal_proc::STATE_WARMUP);
    EXPECT_EQ(disp.pulse_quality_cause, "");

    // A picture that is absent takes no room on the queue: the record's
    // value holds none in its place.
    processes::DisplayRecord with_face;
    // The channels get three different values, so a swapped channel order would show up in the
    // comparison below.
    with_face.face = cv::Mat(120, 160, CV_8UC3, cv::Scalar(1, 2, 3));
    const host::Value v = host::encode(disp);
    for (const host::Value& field : v.items()) EXPECT_FALSE(field.is_image());
    const processes::DisplayRecord back = host::decode<processes::DisplayRecord>(host::encode(with_face));
    ASSERT_TRUE(back.face.has_value());
    // NORM_INF is the largest absolute difference over all pixels and channels, so 0.0 means the
    // picture came back exactly.
    EXPECT_EQ(cv::norm(*back.face, *with_face.face, cv::NORM_INF), 0.0);
    EXPECT_FALSE(back.mask || back.corvane_output);
}

TEST(Messages, CameraUnavailableIsFalseWithoutFrame) {
    // The constant goes through encode and decode as it would on a queue, so the absent frame has
    // to survive the trip as absent, not as an empty picture.
    const CaptureMessage m = host::decode<processes::CaptureMessage>(host::encode(processes::CAMERA_UNAVAILABLE));
    EXPECT_FALSE(m.ret);
    EXPECT_FALSE(m.frame.has_value());
}

TEST(Messages, MessagesKeepTheirFieldsAndCaptureTimes) {
    // The values follow the field order of the message: measurement record, default display
    // record, rate, pulse window, window size, capture time. That order is also the position of
    // each item in the encoded tuple below.
    AnalysisMessage m{processes::MeasurementRecord(0.0, 30.0), {}, 30, {0.5, 0.25}, 150, 1001.5};
    const host::Value v = host::encode(m);
    // f refers into v, so v has to stay alive and unchanged while the items are read.
    const host::List& f = v.as_tuple().items;
    ASSERT_EQ(f.size(), 6u);
    // The rate was given as the integer 30 but travels as a real, while the window size below
    // stays an integer.
    EXPECT_TRUE(host::identical(f[2], host::Value(30.0)));
    EXPECT_TRUE(host::identical(f[3], host::Value(host::List{0.5, 0.25})));
    EXPECT_TRUE(host::identical(f[4], host::Value(150)));
    const AnalysisMessage back = host::decode<processes::AnalysisMessage>(v);
    EXPECT_EQ(back.pulse_window, m.pulse_window);
    EXPECT_EQ(back.pulse_window_size, 150);
    // 1001.5 has an exact binary form, so the round trip can be checked with plain equality.
    EXPECT_EQ(back.capture_time, 1001.5);
    EXPECT_TRUE(host::identical(host::fields_to_dict(back.phys_data_dict), host::fields_to_dict(m.phys_data_dict)));

    // The pixels of this frame are not set, so the checks look at the flag and the time and leave
    // the picture alone.
    const CaptureMessage c =
        host::decode<processes::CaptureMessage>(host::encode(CaptureMessage{true, cv::Mat(2, 2, CV_8UC3), 7.25}));
    EXPECT_TRUE(c.ret);
    EXPECT_EQ(c.capture_time, 7.25);
    const ResultMessage r =
        host::decode<processes::ResultMessage>(host::encode(ResultMessage{m.phys_data_dict, {}, 1001.5}));
    EXPECT_EQ(r.capture_time, 1001.5);
}

// Decoding must throw a runtime_error whose text starts with the type concerned and, for a wrong
// kind, the field. Each case breaks one thing and keeps the rest valid, so the error can be tied
// to that one change.
TEST(Messages, ReceiverRefusesAMessageWithAnotherFieldCount) {
    const host::Value rec = host::encode(processes::MeasurementRecord(0.0, 30.0));
    const host::Value disp = host::encode(processes::DisplayRecord());
    host::List wrong_kind = rec.items();
    // Positions count from zero in CSV order: color_red is 13, color_green 14 and bad_face 15.
    wrong_kind[15] = 1.5;  // bad_face must be a flag
    host::List wrong_count = rec.items();
    // A count may be NaN or an integer, so a real with a fraction has to be refused.
    wrong_count[19] = 2.5;  // face_count must be an integer or NaN
    struct Case {
        const char* name;
        std::function<void()> take;
        const char* message;
    };
    // The lambdas capture rec, disp and the altered lists by reference; they run in the loop
    // below, while those locals still exist.
    const std::vector<Case> cases = {
        {"capture of 2", [] { host::decode<processes::CaptureMessage>(host::tuple(true, cv::Mat())); },
         "CaptureMessage: expected 3 fields, got 2"},
        {"analysis of 5",
         [&] { host::decode<processes::AnalysisMessage>(host::tuple(rec, disp, 30, host::List{}, 150)); },
         "AnalysisMessage: expected 6 fields, got 5"},
        {"analysis of 7",
         [&] { host::decode<processes::AnalysisMessage>(host::tuple(rec, disp, 30, host::List{}, 150, 0.0, 0)); },
         "AnalysisMessage: expected 6 fields, got 7"},
        {"result of 1", [&] { host::decode<processes::ResultMessage>(host::tuple(rec)); },
         "ResultMessage: expected 3 fields, got 1"},
        {"result as map", [&] { host::decode<processes::ResultMessage>(host::Dict{}); },
         "ResultMessage: expected a tuple of 3 fields, got"},
        {"record of 30",
         [&] {
             // The shortened list is local to the case, so rec keeps its 31 fields for the others.
             // The outer tuple still has 3 items, so its own count passes and the error comes from
             // the nested record.
             host::List short_record = rec.items();
             short_record.pop_back();
             host::decode<processes::ResultMessage>(host::tuple(host::Tuple{short_record}, disp, 0.0));
         },
         "MeasurementRecord: expected 31 fields, got 30"},
        {"flag of another kind",
         [&] { host::decode<processes::ResultMessage>(host::tuple(host::Tuple{wrong_kind}, disp, 0.0)); },
         "MeasurementRecord: field bad_face: "},
        {"count of another kind",
         [&] { host::decode<processes::ResultMessage>(host::tuple(host::Tuple{wrong_count}, disp, 0.0)); },
         "MeasurementRecord: field face_count: "},
        {"display of 11",
         [&] {
             host::List short_display = disp.items();
             short_display.pop_back();
             host::decode<processes::ResultMessage>(host::tuple(rec, host::Tuple{short_display}, 0.0));
         },
         "DisplayRecord: expected 12 fields, got 11"},
    };
    for (const Case& c : cases) {
        try {
            c.take();
            // ADD_FAILURE does not stop the test, so the remaining cases still run after one is
            // wrongly accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // text after the prefix is left free.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
