# The Debian package (CPack's DEB generator): `cmake --build build --target package`, or `cpack`
# in the build folder, makes quadrel_3.0.0_<arch>.deb. Its dependencies come from the shared
# libraries quadrel links (dpkg-shlibdeps) and SDL2, which it loads; ffmpeg, which only the
# video exports run, is a suggestion. Installed under /usr.
set(QUADREL_MAINTAINER "Quadrel developers <quadrel@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quadrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play back the drawlogs of two-dimensional lattice simulations")
# The long description under the summary, as CPack indents it in the control file.
set(CPACK_PACKAGE_DESCRIPTION "Quadrel reads the frames a lattice simulation writes as plain text (a drawlog)
and plays them on a 640 x 480, 16-colour screen, in a window or headless, with
pauses, a player with keys, PNG snapshots and GIF, PNG or video exports. Its
documentation holds a C header and a Python module that write drawlogs and
colour tables.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUADREL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2 is loaded at run time for the window (dlopen), so dpkg-shlibdeps does not see it: named
# here with the version the functions the window backend loads need.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0 (>= 2.0.18)")
# The Python writer imports numpy; the program itself does not need it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-numpy)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ffmpeg)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
