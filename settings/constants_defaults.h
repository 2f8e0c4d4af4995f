// Built-in default values of the settings, one function per area so that
// each area keeps its own list.
#pragma once

#include "host/value.h"

namespace settings::defaults {

void platform(host::Dict& d);   // platform switches, camera rate, telemetry
void capture(host::Dict& d);    // camera capture stage
void face(host::Dict& d);       // face and skin stage
void signal(host::Dict& d);     // pulse, RSA and output stages
void session(host::Dict& d);    // orchestrator and display loop
void gui(host::Dict& d);        // forms and windows
void obs(host::Dict& d);        // OBS helper

}  // namespace settings::defaults
