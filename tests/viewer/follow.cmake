# The --follow cases write gzip and zstd data flushed piece by piece with the decoders' own
# libraries (tests/support/compress.h).
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
target_link_libraries(viewer_tests PRIVATE ZLIB::ZLIB PkgConfig::ZSTD PkgConfig::LZMA)
