# The fuzz targets, shared by the fuzz build (tests/fuzz/CMakeLists.txt) and the corpus replay of
# the main build (tests/hardening/CMakeLists.txt). fz_hooks.cpp makes the process-ending paths
# testable in one process through the failure module's hooks.
set(fz_targets text_stream drawlog matrix_files colour_table command_line text_source lenient)
