# mtx_tool: runs one matrix operation as a process, for the tests of messages and exit statuses.
# mtx_tool_preload: a preload library that shrinks the machine's reported memory to 1 GiB.
add_executable(mtx_tool ${CMAKE_CURRENT_LIST_DIR}/mtx_tool.cpp)
target_link_libraries(mtx_tool PRIVATE grilla)
add_library(mtx_tool_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/mtx_tool_preload.cpp)
target_compile_definitions(lattice_tests PRIVATE MTX_TOOL="$<TARGET_FILE:mtx_tool>"
                           MTX_TOOL_PRELOAD="$<TARGET_FILE:mtx_tool_preload>")
add_dependencies(lattice_tests mtx_tool mtx_tool_preload)
