# Face and skin area: the face and skin helpers, the face detector and
# landmark model (the one compilation unit that includes dlib), and the
# synthetic pulse video generator with its command-line tool.

# Debian's libdlib; its BLAS and LAPACK follow it on the link line (the
# detector's templates call them from our own object file).
find_package(PkgConfig REQUIRED)
pkg_check_modules(DLIB REQUIRED dlib-1)

add_library(corvane_face STATIC face_util.cpp face_detector.cpp)
target_link_libraries(corvane_face
  PUBLIC corvane_host opencv_core opencv_imgproc
  PRIVATE ${DLIB_LDFLAGS})

add_library(corvane_synth_video_lib STATIC synthetic_video.cpp)
target_link_libraries(corvane_synth_video_lib
  PUBLIC opencv_core
  PRIVATE opencv_imgproc opencv_imgcodecs opencv_videoio nlohmann_json::nlohmann_json)

# Writes a synthetic pulse video and its ground truth (tests, benchmarks and
# the application's demo clip).
add_executable(corvane_synth_video synthetic_video_main.cpp)
target_link_libraries(corvane_synth_video PRIVATE corvane_synth_video_lib)
