# gfx_probe drives the graphics layer in a process of its own, for the process-level tests;
# x_close asks a window to close the way a window manager does.
add_executable(gfx_probe ${CMAKE_CURRENT_LIST_DIR}/gfx_probe.cpp)
target_link_libraries(gfx_probe PRIVATE quadrel_platform)
target_include_directories(gfx_probe PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_include_directories(gfx_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
find_package(X11 REQUIRED)
add_executable(x_close ${CMAKE_CURRENT_LIST_DIR}/x_close.cpp)
target_link_libraries(x_close PRIVATE X11::X11)
add_dependencies(platform_tests gfx_probe x_close)
target_link_libraries(platform_tests PRIVATE PNG::PNG util) # forkpty: the key tests at a terminal
target_include_directories(platform_tests PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_compile_definitions(platform_tests PRIVATE
  GFX_PROBE="$<TARGET_FILE:gfx_probe>" X_CLOSE="$<TARGET_FILE:x_close>")
