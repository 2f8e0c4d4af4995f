// The OBS helper's settings where the application's settings are not linked
// (the Windows build): the built-in defaults.
#include "obs_helper/settings.h"

namespace obs_helper {

Settings load_settings() { return Settings{}; }

}  // namespace obs_helper
