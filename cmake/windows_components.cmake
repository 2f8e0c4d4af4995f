# Windows components, cross-built with mingw-w64 (cmake/mingw-w64.cmake) as a
# sub-build of the native tree. Each entry is a folder with a CMakeLists.txt;
# a folder without one is skipped.
include_directories(${CMAKE_SOURCE_DIR})

# Every Windows program and DLL goes into one folder, so that a program finds
# the filter DLL beside itself.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(CORVANE_WINDOWS_COMPONENTS
  virtual_camera/common
  virtual_camera/dshow
  virtual_camera/filter
  virtual_camera/installer
  virtual_camera/writer
  tests/virtual_camera/wine
)

foreach(dir ${CORVANE_WINDOWS_COMPONENTS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
include(${CMAKE_SOURCE_DIR}/obs_helper/windows.cmake)
