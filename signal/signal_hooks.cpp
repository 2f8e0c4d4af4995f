#include "signal/signal_hooks.h"

namespace app {

SignalHelpers& signal_helpers() {
    static SignalHelpers helpers;
    return helpers;
}

}  // namespace app
