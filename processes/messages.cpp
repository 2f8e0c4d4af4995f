/*
 * Gives the per-frame records their starting state, in which NaN separates a number not yet
 * computed from a measured zero.
 */
#include "processes/messages.h"

#include <cmath>

#include "signal/signal_quality_states.h"

namespace processes {

// A double without a default in the class must be listed here, or it would start with an
// indeterminate value.
MeasurementRecord::MeasurementRecord(double time, double fps)
    : time(time),
      fps(fps),
      pulse_wave(host::nan()),
      hr(host::nan()),
      pulse_amplitude(host::nan()),
      pulse_slope(host::nan()),
      lf_hrv(host::nan()),
      vasomotor_mag(host::nan()),
      rsa_mag(host::nan()),
      rsa_freq(host::nan()),
      rsa_base(host::nan()),
      rsa_std(host::nan()),
      ibi(host::nan()),
      face_confidence(host::nan()),
      skin_red(host::nan()),
      pulse_quality(host::nan()),
      pulse_quality_state(signal_proc::STATE_WARMUP),
      rsa_quality(host::nan()),
      rsa_quality_state(signal_proc::RSA_STATE_WARMUP),
      rsa_conf_p10(host::nan()),
      rsa_step_count(host::nan()),
      rsa_contam_frac(host::nan()) {}

DisplayRecord::DisplayRecord() : pulse_quality_state(signal_proc::STATE_WARMUP) {}

// The header's extern declaration gives this const external linkage; the member defaults supply
// false and no frame.
const CaptureMessage CAMERA_UNAVAILABLE{};

cv::Mat new_blank_image() { return cv::Mat::zeros(BLANK_IMAGE_SIZE, BLANK_IMAGE_SIZE, CV_8UC3); }

}  // namespace processes
