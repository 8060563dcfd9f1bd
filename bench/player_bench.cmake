# player_bench: the player's steps, End, index size, cold seek and playback rate on a large drawlog.
add_executable(player_bench ${CMAKE_CURRENT_LIST_DIR}/player_bench.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(player_bench PRIVATE quadrel_viewer ZLIB::ZLIB)
add_dependencies(player_bench quadrel)
target_compile_definitions(player_bench PRIVATE QUADREL_BIN="$<TARGET_FILE:quadrel>")
