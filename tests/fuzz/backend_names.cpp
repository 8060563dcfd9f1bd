// backend_names.cpp: the drivers' table without their operations, for the fuzz build, which
// links the command line without the platform layer.
#define GFX_BACKEND_NAMES_ONLY 1
#include "../../platform/backends.cpp"
