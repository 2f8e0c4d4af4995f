// "Corvane Virtual Camera.exe": install, uninstall or status of the Corvane
// virtual camera filter.
#include "virtual_camera/installer/installer.h"
#include "virtual_camera/installer/windows_platform.h"

int wmain(int argc, wchar_t** argv) {
    corvane::installer::WindowsPlatform platform;
    return corvane::installer::RunInstaller(platform, argc, argv);
}
