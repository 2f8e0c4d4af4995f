// Default settings of this area.
#include "app/constants_defaults.h"

namespace app::defaults {

void gui(host::Dict& d) { (void)d; }

}  // namespace app::defaults
