# read_bench: the drawlog readers timed by bench/read_bench.py (run it with bench/run-read-bench).
add_executable(read_bench ${CMAKE_CURRENT_LIST_DIR}/read_bench.cpp)
find_package(ZLIB REQUIRED) # inflate alone, the peer of the gzip rows
target_link_libraries(read_bench PRIVATE grilla ZLIB::ZLIB)
target_include_directories(read_bench PRIVATE ${FAST_FLOAT_INCLUDE})
