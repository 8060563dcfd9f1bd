# The window library tests: a shared library without SDL's functions (sdl_stub.c), built under
# SDL2's file name in a folder of its own.
add_library(sdl_stub SHARED ${CMAKE_CURRENT_LIST_DIR}/sdl_stub.c)
set_target_properties(sdl_stub PROPERTIES PREFIX "" OUTPUT_NAME libSDL2-2.0 SUFFIX .so.0 NO_SONAME ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/sdl_stub)
add_dependencies(viewer_tests sdl_stub)
target_compile_definitions(viewer_tests PRIVATE SDL_STUB="$<TARGET_FILE:sdl_stub>")
