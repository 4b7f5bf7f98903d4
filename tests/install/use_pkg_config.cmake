# Builds use_libqz.c as a C99 user would, with what pkg-config says of the
# installed qz, and runs it: once on libqz.so, once on libqz.a.
#   cmake -DPREFIX=DIR -DWORK=DIR -DCC=COMPILER -DSOURCE=use_libqz.c -DPINNED=FILE -DTHREADS=N
#         -DREADELF=readelf [-DPKG_CONFIG=pkg-config] [-DRUNNER=EMULATOR] [-DEXTRA_FLAGS=FLAGS]
#         -P use_pkg_config.cmake
cmake_policy(VERSION 3.16)
if(NOT PKG_CONFIG)
  set(PKG_CONFIG pkg-config)
endif()
file(GLOB pc_files ${PREFIX}/lib*/pkgconfig/qz.pc ${PREFIX}/lib*/*/pkgconfig/qz.pc)
if(NOT pc_files)
  message(FATAL_ERROR "no qz.pc under ${PREFIX}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)
# The prefix's qz.pc alone, not the system's: a cross build must not see
# the host's packages.
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")

function(pkg_config out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} qz RESULT_VARIABLE ran OUTPUT_VARIABLE flags
    ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT ran EQUAL 0)
    message(FATAL_ERROR "${PKG_CONFIG} ${ARGN} qz: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

pkg_config(version --modversion)
file(STRINGS ${PREFIX}/include/qz.h header_version REGEX "^#define QZ_VERSION_STRING ")
if(NOT header_version MATCHES "\"${version}\"")
  message(FATAL_ERROR "qz.pc says version ${version}; the header: ${header_version}")
endif()
pkg_config(cflags --cflags)
pkg_config(libs --libs)
pkg_config(static_libs --static --libs)
# Where both libraries lie, -lqz takes libqz.so: the static build names the
# archive itself and keeps every other flag pkg-config gave.
list(TRANSFORM static_libs REPLACE "^-lqz$" "-l:libqz.a")
if(NOT "-l:libqz.a" IN_LIST static_libs)
  message(FATAL_ERROR "no -lqz in ${PKG_CONFIG} --static --libs qz: ${static_libs}")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(c_flags -std=c99 -Wall -Wextra -Werror -pedantic -O2 ${EXTRA_FLAGS})
foreach(kind shared static)
  set(program ${WORK}/use_libqz_${kind})
  if(kind STREQUAL shared)
    set(link ${libs} -Wl,-rpath,${libdir})
  else()
    set(link ${static_libs})
  endif()
  execute_process(COMMAND ${CC} ${c_flags} ${cflags} ${SOURCE} -o ${program} ${link}
    RESULT_VARIABLE built ERROR_VARIABLE error)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "building the ${kind} user failed:\n${error}")
  endif()
  # Each is the library it was meant to be built on.
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic)
  string(FIND "${dynamic}" "[libqz.so.0]" needs_shared)
  if(kind STREQUAL shared AND needs_shared EQUAL -1 OR kind STREQUAL static AND NOT needs_shared EQUAL -1)
    message(FATAL_ERROR "the ${kind} user's libraries:\n${dynamic}")
  endif()
  execute_process(COMMAND ${RUNNER} ${program} ${PINNED} ${THREADS} RESULT_VARIABLE ran
    OUTPUT_VARIABLE out ERROR_VARIABLE error)
  if(NOT ran EQUAL 0 OR NOT out STREQUAL "use_libqz: OK\n")
    message(FATAL_ERROR "the ${kind} user: status ${ran}\n${out}${error}")
  endif()
  message(STATUS "${kind}: ${out}")
endforeach()
