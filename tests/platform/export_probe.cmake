# export_probe records the known frames with the export sink, for the process-level export
# tests; export_decode.py decodes GIFs and PNGs with Pillow, a decoder of its own.
add_executable(export_probe ${CMAKE_CURRENT_LIST_DIR}/export_probe.cpp)
target_link_libraries(export_probe PRIVATE quadrel_platform)
target_include_directories(export_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(platform_tests export_probe)
target_compile_definitions(platform_tests PRIVATE EXPORT_PROBE="$<TARGET_FILE:export_probe>"
  EXPORT_DECODE="${CMAKE_CURRENT_LIST_DIR}/export_decode.py")
