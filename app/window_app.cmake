# Window mode of the application: the main window's controller, the session's
# debug windows in Qt 6, and the bundled demo clip.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The demo clip: a synthetic pulse video (20 s, 640x480 at 30 fps, lossless)
# made by the generator at build time into the build tree. It is written
# under a temporary name first, so that an interrupted build never leaves a
# partial clip that looks complete.
set(CORVANE_DEMO_CLIP ${CMAKE_BINARY_DIR}/app/demo/corvane_demo.mkv)
set(corvane_demo_partial ${CMAKE_BINARY_DIR}/app/demo/corvane_demo.partial.mkv)
add_custom_command(
  OUTPUT ${CORVANE_DEMO_CLIP}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/app/demo/corvane_demo.truth.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/app/demo
  COMMAND corvane_synth_video --out ${corvane_demo_partial}
          --width 640 --height 480 --fps 30 --seconds 20
  COMMAND ${CMAKE_COMMAND} -E rename ${CMAKE_BINARY_DIR}/app/demo/corvane_demo.partial.truth.json
          ${CMAKE_BINARY_DIR}/app/demo/corvane_demo.truth.json
  COMMAND ${CMAKE_COMMAND} -E rename ${corvane_demo_partial} ${CORVANE_DEMO_CLIP}
  DEPENDS corvane_synth_video
  COMMENT "Making the demo clip ${CORVANE_DEMO_CLIP}"
  VERBATIM)
add_custom_target(corvane_demo_clip ALL DEPENDS ${CORVANE_DEMO_CLIP})
# Where the clip lies, for tests and scripts: $<TARGET_PROPERTY:corvane_demo_clip,CLIP_PATH>.
set_target_properties(corvane_demo_clip PROPERTIES CLIP_PATH ${CORVANE_DEMO_CLIP})

add_library(corvane_window_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_image_window.cpp)
set_target_properties(corvane_window_app PROPERTIES AUTOMOC ON)
target_link_libraries(corvane_window_app
  PUBLIC Qt6::Widgets corvane_gui_main_form corvane_session corvane_processes
         corvane_obs_helper corvane_resources corvane_settings corvane_host opencv_videoio)
target_compile_definitions(corvane_window_app PRIVATE CORVANE_DEMO_CLIP_BUILD_PATH="${CORVANE_DEMO_CLIP}")
add_dependencies(corvane_window_app corvane_demo_clip)
