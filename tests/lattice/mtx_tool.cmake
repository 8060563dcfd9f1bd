# mtx_tool: runs one matrix operation as a process, for the tests of messages and exit statuses.
add_executable(mtx_tool ${CMAKE_CURRENT_LIST_DIR}/mtx_tool.cpp)
target_link_libraries(mtx_tool PRIVATE grilla)
if(TARGET lattice_tests)
  target_compile_definitions(lattice_tests PRIVATE MTX_TOOL="$<TARGET_FILE:mtx_tool>")
  add_dependencies(lattice_tests mtx_tool)
endif()
