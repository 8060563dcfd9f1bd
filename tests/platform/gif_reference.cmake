# The LZW encoder's tests compare its bytes with giflib's own.
find_package(GIF REQUIRED)
target_link_libraries(platform_tests PRIVATE GIF::GIF)
