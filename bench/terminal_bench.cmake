# terminal_bench: quadrel --driver=terminal on a pseudo-terminal, sixel and half blocks.
add_executable(terminal_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp)
target_link_libraries(terminal_bench PRIVATE util)
add_dependencies(terminal_bench quadrel sandpile)
target_compile_definitions(terminal_bench PRIVATE QUADREL_BIN="$<TARGET_FILE:quadrel>" SANDPILE_BIN="$<TARGET_FILE:sandpile>"
                           QUADREL_EXAMPLES="${CMAKE_SOURCE_DIR}/examples")
