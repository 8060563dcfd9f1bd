# gif_lzw_bench: the GIF export's LZW compression against giflib's, in the same run.
find_package(GIF REQUIRED)
add_executable(gif_lzw_bench ${CMAKE_CURRENT_LIST_DIR}/gif_lzw_bench.cpp)
target_link_libraries(gif_lzw_bench PRIVATE quadrel_platform GIF::GIF)
