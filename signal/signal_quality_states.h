// States of the signal quality monitors.
//
// The states are opaque: the pipeline stores them in the measurement record
// and compares them only for equality; they print by their name.
#pragma once

#include "host/value.h"

namespace signal_proc {

// Pulse quality monitor: not enough samples yet to judge the pulse.
inline const host::State STATE_WARMUP{"warmup"};
// Pulse quality monitor: the signal does not carry a usable pulse.
inline const host::State STATE_INSUFFICIENT{"insufficient"};
// RSA reliability monitor: not enough intervals yet to judge the RSA.
inline const host::State RSA_STATE_WARMUP{"rsa_warmup"};

// Pulse quality monitor: a clean pulse, and a usable but weak one.
inline const host::State STATE_GOOD{"good"};
inline const host::State STATE_MARGINAL{"marginal"};
// RSA reliability monitor: the RSA of the window can be trusted, should be
// read with care, or cannot be trusted.
inline const host::State RSA_STATE_RELIABLE{"rsa_reliable"};
inline const host::State RSA_STATE_DOUBTFUL{"rsa_doubtful"};
inline const host::State RSA_STATE_UNRELIABLE{"rsa_unreliable"};

}  // namespace signal_proc
