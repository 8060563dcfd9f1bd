# lenient_bench: --lenient's reading of other programs' number forms, timed by bench/lenient_bench.py
# (run it with bench/run-lenient-bench).
add_executable(lenient_bench ${CMAKE_CURRENT_LIST_DIR}/lenient_bench.cpp)
target_link_libraries(lenient_bench PRIVATE grilla)
