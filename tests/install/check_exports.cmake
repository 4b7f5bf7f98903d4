# The installed libqz shows the qz_ calls alone: every defined dynamic
# symbol of libqz.so is a qz_ call, libqz.so.0 is its SONAME, and every
# global symbol libqz.a defines strongly is a qz_ call too (the weak ones
# left are the C++ runtime's template copies, merged with any user's).
#   cmake -DPREFIX=DIR -DNM=nm -DREADELF=readelf -P check_exports.cmake
cmake_policy(VERSION 3.16)
file(GLOB libs ${PREFIX}/lib*/libqz.so.0 ${PREFIX}/lib*/*/libqz.so.0)
if(NOT libs)
  message(FATAL_ERROR "no libqz.so.0 under ${PREFIX}")
endif()
list(GET libs 0 so)
get_filename_component(libdir ${so} DIRECTORY)

# The symbols a link always adds, whatever the library.
set(toolchain_symbols _init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__ __end__)

function(check_symbols what output weak_allowed)
  string(REPLACE "\n" ";" lines "${output}")
  set(api 0)
  foreach(line ${lines})
    if(line MATCHES "^([0-9a-fA-F]+ )?([A-Za-z]) ([^ ]+)$")
      set(kind ${CMAKE_MATCH_2})
      set(name ${CMAKE_MATCH_3})
      string(REGEX REPLACE "@.*" "" name "${name}")
      if(name MATCHES "^qz_")
        math(EXPR api "${api} + 1")
      elseif(weak_allowed AND kind MATCHES "^[WwVvu]$")
        # a weak definition
      elseif(NOT name IN_LIST toolchain_symbols)
        message(FATAL_ERROR "${what} defines ${name} (${kind}), which is no qz_ call")
      endif()
    endif()
  endforeach()
  # The header's calls: at least the version and the status description.
  if(api LESS 2)
    message(FATAL_ERROR "${what} defines ${api} qz_ symbols:\n${output}")
  endif()
endfunction()

execute_process(COMMAND ${NM} -D --defined-only ${so} RESULT_VARIABLE ran OUTPUT_VARIABLE symbols)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${so} failed")
endif()
check_symbols(${so} "${symbols}" OFF)
foreach(call qz_version_string qz_status_string qz_compress qz_decompress qz_cstream_create qz_dstream_create
             qz_block_create qz_stream_encode qz_stream_decode)
  if(NOT symbols MATCHES " T ${call}(@|\n)")
    message(FATAL_ERROR "${so} does not export ${call}")
  endif()
endforeach()

execute_process(COMMAND ${NM} -g --defined-only ${libdir}/libqz.a RESULT_VARIABLE ran OUTPUT_VARIABLE symbols)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${NM} ${libdir}/libqz.a failed")
endif()
check_symbols(${libdir}/libqz.a "${symbols}" ON)

execute_process(COMMAND ${READELF} -d ${so} RESULT_VARIABLE ran OUTPUT_VARIABLE dynamic)
if(NOT ran EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libqz\\.so\\.0\\]")
  message(FATAL_ERROR "${so}: no SONAME libqz.so.0 in\n${dynamic}")
endif()
