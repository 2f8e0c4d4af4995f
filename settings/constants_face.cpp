// Default settings of this area.
#include "settings/constants_defaults.h"

namespace app::defaults {

void face(host::Dict& d) { (void)d; }

}  // namespace app::defaults
