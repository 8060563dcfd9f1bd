# The viewer's process-level tests run the built quadrel (and the sandpile example); snapshots
# are decoded with libpng through the platform tests' png_read.h.
add_dependencies(viewer_tests quadrel sandpile)
target_link_libraries(viewer_tests PRIVATE PNG::PNG)
target_include_directories(viewer_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/platform)
target_compile_definitions(viewer_tests PRIVATE
  QUADREL_BIN="$<TARGET_FILE:quadrel>" SANDPILE_BIN="$<TARGET_FILE:sandpile>"
  QUADREL_EXAMPLES="${CMAKE_SOURCE_DIR}/examples")
