# writer_bench: the C drawlog writer beside fprintf("%.9g") (bench/run-writer-bench).
add_executable(writer_bench ${CMAKE_CURRENT_LIST_DIR}/writer_bench.c)
target_include_directories(writer_bench PRIVATE ${CMAKE_SOURCE_DIR}/examples/writers)
target_link_libraries(writer_bench PRIVATE m)
