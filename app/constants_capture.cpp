// Default settings of this area.
#include "app/constants_defaults.h"

namespace app::defaults {

void capture(host::Dict& d) { (void)d; }

}  // namespace app::defaults
