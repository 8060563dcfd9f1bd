// export_names_only.cpp: the table of export formats without their writers, for the fuzz build,
// which links the command line without the encoders.
#define GFX_EXPORT_NAMES_ONLY 1
#include "../../platform/export_formats.cpp"
