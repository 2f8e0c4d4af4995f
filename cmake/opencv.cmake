# Imported targets for the OpenCV modules the project uses, found from
# Debian's per-module -dev packages (the all-modules package that carries
# OpenCV's own CMake config would pull in far more than we need).
find_path(OPENCV4_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs videoio highgui)
  find_library(OPENCV_${module}_LIBRARY opencv_${module})
  if(OPENCV_${module}_LIBRARY AND NOT TARGET opencv_${module})
    add_library(opencv_${module} SHARED IMPORTED GLOBAL)
    set_target_properties(opencv_${module} PROPERTIES
      IMPORTED_LOCATION ${OPENCV_${module}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${OPENCV4_INCLUDE_DIR}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${OPENCV4_INCLUDE_DIR})
  endif()
endforeach()
foreach(module core imgproc imgcodecs videoio)
  if(NOT TARGET opencv_${module})
    message(FATAL_ERROR "OpenCV module ${module} not found (run scripts/setup.sh)")
  endif()
endforeach()
set(OpenCV_INCLUDE_DIRS ${OPENCV4_INCLUDE_DIR})
