// Default settings of this area: forms and windows.
#include "settings/constants_defaults.h"

namespace settings::defaults {

void gui(host::Dict& d) {
    // The maker's web site; the sign-in window links to its
    // "/terms-of-service/" page. Only an https address becomes a link.
    d.set("WEBSITE_URL", "https://pelmora.com");
}

}  // namespace settings::defaults
