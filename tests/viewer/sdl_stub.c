/* sdl_stub.c: a shared library that holds none of SDL's functions. The window library tests put
 * it first on LD_LIBRARY_PATH under SDL2's file name, where the window backend finds it and
 * cannot load what it needs from it. */
int quadrel_sdl_stub_marker;
