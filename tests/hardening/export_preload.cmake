# export_preload: the preload library of the export's process tests (memory refused to the
# workers, syncs logged), built without the sanitizers: it only stands in front of the real
# allocator, whichever that is. export_probe (tests/platform) records the frames they export.
add_library(export_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/export_preload.cpp)
set_target_properties(export_preload PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_link_libraries(export_preload PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(hardening_tests export_preload export_probe)
target_compile_definitions(hardening_tests PRIVATE EXPORT_PRELOAD="$<TARGET_FILE:export_preload>"
                           EXPORT_PROBE="$<TARGET_FILE:export_probe>")
