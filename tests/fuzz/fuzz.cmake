# The fuzz targets and the link options that make the process-ending paths testable in one
# process (fz_hooks.cpp). Shared by the fuzz build (tests/fuzz/CMakeLists.txt) and the corpus
# replay of the main build (tests/hardening/CMakeLists.txt).
set(fz_targets text_stream drawlog matrix_files)
# The viewer's readers, once the viewer is in the tree.
foreach(t colour_table command_line)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../viewer/${t}.cpp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}_fuzz.cpp)
    list(APPEND fz_targets ${t})
  endif()
endforeach()
# ld --wrap takes the linker's (mangled) names, and works only on a link without LTO.
set(fz_wrap_options
  -fno-lto
  -Wl,--wrap=exit
  -Wl,--wrap=_Z9fail_exitiPKcz
  -Wl,--wrap=_Z9fail_warnPKcllS0_z
  -Wl,--wrap=_Z8txt_openPKc
  -Wl,--wrap=_Z9txt_closeP10txt_stream
  -Wl,--wrap=_Z7mtx_newtt
  -Wl,--wrap=_Z11mtx_new_extttt
  -Wl,--wrap=_Z8mtx_dropP6matrix)
