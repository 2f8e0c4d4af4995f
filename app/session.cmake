# Session area: the helpers the orchestrator draws and publishes with (meter,
# quality banner, camera profiles, session upload, the frame server
# interface and the shared-memory virtual-camera writer).
find_package(CURL REQUIRED)

add_library(corvane_session_helpers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/meter_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/banner_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_camera_profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcam_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vcam_writer_mapping.cpp)
target_link_libraries(corvane_session_helpers
  PUBLIC corvane_settings corvane_host opencv_core opencv_imgproc
  PRIVATE CURL::libcurl)

