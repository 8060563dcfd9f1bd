# playback_bench: headless playback against reading alone and against matplotlib.
add_executable(playback_bench ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
target_link_libraries(playback_bench PRIVATE quadrel_viewer)
add_dependencies(playback_bench quadrel)
target_compile_definitions(playback_bench PRIVATE QUADREL_BIN="$<TARGET_FILE:quadrel>"
  PLAYBACK_MPL="${CMAKE_CURRENT_LIST_DIR}/playback_bench_mpl.py")
