# The forest-fire example in C: writes a drawlog through examples/writers/drawlog_writer.h.
add_executable(forest_fire ${CMAKE_CURRENT_LIST_DIR}/writers/forest_fire.c)
target_link_libraries(forest_fire PRIVATE m)
