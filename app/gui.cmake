# Lookup of the shipped resources (images of the forms, the landmark model).
# The source tree is one of the places searched, so a build runs in place.
add_library(corvane_resources STATIC ${CMAKE_CURRENT_LIST_DIR}/bundled_path.cpp)
target_include_directories(corvane_resources PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(corvane_resources PRIVATE
  CORVANE_RESOURCE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
