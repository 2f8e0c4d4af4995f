# Signal area: the signal mathematics (beat intervals, heart rate, RSA, their
# bounds and the dynamic baseline), the quality monitors, the session CSV
# append and the seams the pulse and RSA stage and the output gate call them
# through.
add_library(corvane_signal STATIC
  ${CMAKE_CURRENT_LIST_DIR}/signal_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_dsp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_quality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csv_append.cpp)
target_link_libraries(corvane_signal PUBLIC corvane_settings corvane_host)

# Synthetic skin pulse samples with known beats (tests and benchmarks).
add_library(corvane_signal_synth STATIC ${CMAKE_CURRENT_LIST_DIR}/signal_synth.cpp)
target_include_directories(corvane_signal_synth PUBLIC ${CMAKE_SOURCE_DIR})
