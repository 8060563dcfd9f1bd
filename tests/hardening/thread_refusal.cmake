# thread_refusal_preload: a preload library that refuses threads after a given number, for the
# tests of runs whose threads the system refuses (refused_threads_test.cpp).
add_library(thread_refusal_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/thread_refusal_preload.cpp)
target_link_libraries(thread_refusal_preload PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(hardening_tests PRIVATE THREAD_REFUSAL_PRELOAD="$<TARGET_FILE:thread_refusal_preload>")
add_dependencies(hardening_tests thread_refusal_preload)
