# pixel_bench: putpixel against memset per pixel, and the cost of showing a frame in the window.
add_executable(pixel_bench ${CMAKE_CURRENT_LIST_DIR}/pixel_bench.cpp)
target_link_libraries(pixel_bench PRIVATE quadrel_platform)
