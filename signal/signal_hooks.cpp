/*
 * Owns the single helper table, shared by mutable reference.
 */
#include "signal/signal_hooks.h"

namespace signal_proc {

// Built on first call with every entry empty; later calls return the same object.
SignalHelpers& signal_helpers() {
    static SignalHelpers helpers;
    return helpers;
}

}  // namespace signal_proc
