# drawlog_tool: reads a drawlog through mtx_read_datos as a process, for the drawlog tests.
add_executable(drawlog_tool ${CMAKE_CURRENT_LIST_DIR}/drawlog_tool.cpp)
target_link_libraries(drawlog_tool PRIVATE grilla)
target_compile_definitions(lattice_tests PRIVATE DRAWLOG_TOOL="$<TARGET_FILE:drawlog_tool>")
add_dependencies(lattice_tests drawlog_tool)
