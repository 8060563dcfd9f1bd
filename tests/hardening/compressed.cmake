# The compressed-file cases make their gzip, zstd and xz data with the decoders' own libraries
# (tests/support/compress.h); the pictures are compared in the palette of the screen model.
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
target_link_libraries(hardening_tests PRIVATE ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::LZMA quadrel_platform)
