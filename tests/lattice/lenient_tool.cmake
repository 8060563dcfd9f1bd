# lenient_tool: reads a drawlog with --lenient's syntax as a process, for the threaded reading's tests.
add_executable(lenient_tool ${CMAKE_CURRENT_LIST_DIR}/lenient_tool.cpp)
target_link_libraries(lenient_tool PRIVATE grilla)
target_compile_definitions(lattice_tests PRIVATE LENIENT_TOOL="$<TARGET_FILE:lenient_tool>")
add_dependencies(lattice_tests lenient_tool)
