# A plain configure on a machine without GoogleTest (find_package(GTest) disabled) builds the
# program, and `cmake --install` to a scratch prefix puts each file where it is used: the C
# writer where a compiler finds it, the Python writer where python3 imports it, the examples
# and the copyright file in the documentation. QUADREL_TESTS=ON without GoogleTest must fail.
#   cmake -DSOURCE=... -DDIR=... -DCC=... -DPYTHON=... -P install_without_gtest.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(build ${DIR}/build)
set(prefix ${DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

# Tests asked for, but no GoogleTest: the configure stops and says so.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${DIR}/asked -DCMAKE_BUILD_TYPE=Debug
                  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUADREL_TESTS=ON -DQUADREL_BENCH=OFF
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "GTest")
  message(FATAL_ERROR "configure with QUADREL_TESTS=ON and no GoogleTest did not fail on GTest (${status}):\n${out}")
endif()

# Debug: no link-time optimisation, the quickest build of the program.
run("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUADREL_BENCH=OFF)
if(EXISTS ${build}/tests)
  message(FATAL_ERROR "the tests were configured without GoogleTest")
endif()
run("build" ${CMAKE_COMMAND} --build ${build} -j 4 --target quadrel quadrel_man)
run("install" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})

foreach(f bin/quadrel include/drawlog_writer.h lib/python3/dist-packages/drawlog.py
          share/man/man1/quadrel.1.gz share/doc/quadrel/copyright share/doc/quadrel/README.md
          share/doc/quadrel/examples/sandpile.cpp share/doc/quadrel/examples/tiny.drw
          share/doc/quadrel/examples/writers/drawlog_writer.h share/doc/quadrel/examples/writers/drawlog.py
          share/doc/quadrel/examples/writers/ising.py share/doc/quadrel/examples/writers/forest_fire.c)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run("quadrel --version" ${prefix}/bin/quadrel --version)
file(WRITE ${DIR}/uses_writer.c "#include <drawlog_writer.h>\nint main(void) { return 0; }\n")
run("compiling with the installed header" ${CC} -fsyntax-only -I${prefix}/include ${DIR}/uses_writer.c)
run("importing the installed drawlog" ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/lib/python3/dist-packages
    ${PYTHON} -c "import drawlog, sys; sys.exit(0 if drawlog.__file__.startswith('${prefix}/') else 1)")
