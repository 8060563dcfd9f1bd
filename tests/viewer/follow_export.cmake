# The --follow --export cases decode the GIFs they make with giflib.
find_package(GIF REQUIRED)
target_link_libraries(viewer_tests PRIVATE GIF::GIF)
