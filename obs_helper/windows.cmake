# OBS helper, Windows build (mingw-w64): WinHTTP, the Windows platform and
# the built-in settings; plus the programs of its tests under Wine.
# Included by cmake/windows_components.cmake in the cross build.
include_guard(GLOBAL)

# nlohmann-json is header-only: the cross build uses Debian's headers through
# a folder that holds nothing but a link to them.
set(CORVANE_OBS_JSON_INCLUDE ${CMAKE_BINARY_DIR}/obs_helper_json)
if(NOT EXISTS ${CORVANE_OBS_JSON_INCLUDE}/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${CORVANE_OBS_JSON_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${CORVANE_OBS_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()

set(corvane_obs_dir ${CMAKE_SOURCE_DIR}/obs_helper)
add_library(corvane_obs_helper_win STATIC
  ${corvane_obs_dir}/obs_helper.cpp ${corvane_obs_dir}/helper.cpp ${corvane_obs_dir}/winhttp_http.cpp
  ${corvane_obs_dir}/windows_platform.cpp ${corvane_obs_dir}/settings_builtin.cpp)
target_include_directories(corvane_obs_helper_win PUBLIC ${CMAKE_SOURCE_DIR})
target_include_directories(corvane_obs_helper_win SYSTEM PRIVATE ${CORVANE_OBS_JSON_INCLUDE})
target_compile_features(corvane_obs_helper_win PUBLIC cxx_std_20)
target_compile_definitions(corvane_obs_helper_win PUBLIC UNICODE _UNICODE NOMINMAX)
target_link_libraries(corvane_obs_helper_win PUBLIC winhttp wintrust shell32 ole32)
target_compile_options(corvane_obs_helper_win PRIVATE -Wshadow)

set(corvane_obs_tests ${CMAKE_SOURCE_DIR}/tests/obs_helper/windows)
add_executable(obs_helper_wine_tests ${corvane_obs_tests}/wine_test.cpp)
target_link_libraries(obs_helper_wine_tests PRIVATE corvane_obs_helper_win crypt32)
add_executable(obs_helper_wine_child ${corvane_obs_tests}/wine_child.cpp)
# Test programs compile at -O1 in an optimised build (tests/CMakeLists.txt);
# the helper they drive keeps the tree's flags.
target_compile_options(obs_helper_wine_tests PRIVATE $<$<CONFIG:Release>:-O1>)
target_compile_options(obs_helper_wine_child PRIVATE $<$<CONFIG:Release>:-O1>)
