# writer_probe: drawlog_writer.h compiled as C, driven by the writers' tests; the examples and
# Debian's own Python with numpy (not whatever python3 comes first on the PATH).
add_executable(writer_probe ${CMAKE_CURRENT_LIST_DIR}/writer_probe.c)
target_include_directories(writer_probe PRIVATE ${CMAKE_SOURCE_DIR}/examples/writers)
target_link_libraries(writer_probe PRIVATE m)
add_dependencies(writers_tests writer_probe quadrel forest_fire)
target_compile_definitions(writers_tests PRIVATE
  WRITER_PROBE="$<TARGET_FILE:writer_probe>" QUADREL_BIN="$<TARGET_FILE:quadrel>"
  FOREST_FIRE_BIN="$<TARGET_FILE:forest_fire>" WRITERS_DIR="${CMAKE_SOURCE_DIR}/examples/writers"
  PYTHON_BIN="/usr/bin/python3" QUADREL_EXAMPLES="${CMAKE_SOURCE_DIR}/examples")
