// The kinds and ranges the settings must keep: one table of (name, kind,
// least, greatest) and the pairs of settings that must stay in order. A
// settings file is checked against them before any of its values applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/value.h"

namespace settings {

// One text per value that breaks a rule, in the order of the table, each
// naming the setting, its value and what is allowed ("CAM_FPS is
// 1000000000.0, allowed: a whole number from 1 to 240"). Settings absent
// from `values`, and names outside the table, are not checked. Empty when
// every value keeps its rule.
std::vector<std::string> setting_problems(const host::Dict& values);

// What the table allows for `name` ("a whole number from 1 to 240"), or ""
// for a name outside the table.
std::string allowed_setting(std::string_view name);

// The names of the table, and of the settings that have no built-in
// default because they are read with a fallback where absent. With the
// names of the built-in defaults, these are the settings there are.
std::vector<std::string> ruled_setting_names();

// The name in `known` nearest to `name`: the one with the most characters
// in common with it in the same order, as a share of both names' length
// (so "RSA_WINDOW" is nearest to "RSA_WINDOW_SEC", not to "IS_WINDOWS"),
// letter case aside; of equally near names the first. "" when `known` is
// empty.
std::string nearest_setting(std::string_view name, const std::vector<std::string>& known);

}  // namespace settings
