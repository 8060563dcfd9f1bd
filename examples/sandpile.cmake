# The Abelian sandpile example: writes a drawlog that quadrel plays (see scripts/demo).
add_executable(sandpile ${CMAKE_CURRENT_LIST_DIR}/sandpile.cpp)
