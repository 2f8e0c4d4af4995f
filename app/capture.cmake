# Capture area: the capture seam (OpenCV cameras, video files), the camera
# helpers, the macOS camera interface, and the scripted captures and macOS
# camera that tests use.

add_library(corvane_capture STATIC
  camera_capture.cpp camera_control.cpp mac_camera.cpp)
target_link_libraries(corvane_capture
  PUBLIC corvane_settings corvane_host opencv_core opencv_videoio
  PRIVATE Threads::Threads)

add_library(corvane_capture_fakes STATIC camera_scripted.cpp mac_camera_fake.cpp)
target_link_libraries(corvane_capture_fakes PUBLIC corvane_capture)
