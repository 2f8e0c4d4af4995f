# The installer's commands, messages and exit codes, free of platform
# headers: linked into the Windows program and into the native tests.
include_guard(GLOBAL)
add_library(corvane_vcam_installer_logic STATIC ${CMAKE_CURRENT_LIST_DIR}/installer.cpp)
target_include_directories(corvane_vcam_installer_logic PUBLIC ${CMAKE_SOURCE_DIR})
