# The application executable. Its sessions run their stages in the worker
# executable corvane-worker, which must lie beside it: corvane is placed in
# the worker's output folder.
add_library(corvane_headless STATIC ${CMAKE_CURRENT_LIST_DIR}/session_headless.cpp)
target_link_libraries(corvane_headless PUBLIC corvane_session)

add_executable(corvane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(corvane PRIVATE corvane_headless corvane_window_app)
function(corvane_place_app_beside_worker)
  if(TARGET corvane-worker)
    get_target_property(worker_dir corvane-worker BINARY_DIR)
    set_target_properties(corvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${worker_dir})
    add_dependencies(corvane corvane-worker)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvane_place_app_beside_worker)
