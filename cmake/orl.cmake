# Build helpers shared by every folder.

# What an administrator deploys: the service with the four libraries it loads, and beside it
# the key tool, the client and the settings check. The tests and tools that run the service depend on these lists;
# scripts build them as the targets orl_deployment and orl_packaged (cmake/packaging.cmake).
set(ORL_DEPLOYMENT_TARGETS ORL orl_qk orl_vx orl_tpkt_transport orl_tracelink)
set(ORL_PACKAGED_TARGETS ${ORL_DEPLOYMENT_TARGETS} vx-keygen orl-client orl-admin)

function(orl_setup_third_party)
  # Asio: an include folder of our own that holds only Debian's asio headers, so the cross
  # build never sees the host's whole /usr/include.
  set(asio_dir ${CMAKE_BINARY_DIR}/third_party/asio-include)
  file(MAKE_DIRECTORY ${asio_dir})
  if(NOT EXISTS ${asio_dir}/asio.hpp)
    file(CREATE_LINK /usr/include/asio.hpp ${asio_dir}/asio.hpp SYMBOLIC)
    file(CREATE_LINK /usr/include/asio ${asio_dir}/asio SYMBOLIC)
  endif()
  add_library(orl_asio INTERFACE)
  target_include_directories(orl_asio SYSTEM INTERFACE ${asio_dir})
  target_compile_definitions(orl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  if(WIN32)
    target_compile_definitions(orl_asio INTERFACE _WIN32_WINNT=0x0601)
    target_link_libraries(orl_asio INTERFACE ws2_32 mswsock)
  else()
    find_package(Threads REQUIRED)
    target_link_libraries(orl_asio INTERFACE Threads::Threads)
  endif()

  # GoogleTest from Debian's sources, built for each target platform.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)

  # libgcrypt: static for the Windows DLL, the system's shared one natively.
  add_library(orl_gcrypt INTERFACE)
  if(WIN32)
    target_link_libraries(orl_gcrypt INTERFACE /usr/i686-w64-mingw32/lib/libgcrypt.a
                          /usr/i686-w64-mingw32/lib/libgpg-error.a ws2_32)
  else()
    target_link_libraries(orl_gcrypt INTERFACE gcrypt)
  endif()
endfunction()

# Hardening of every image of the tree: canaries on the stack of every function with an array
# or a local whose address is taken (-fstack-protector-strong), string and memory calls checked
# against the sizes the compiler knows (_FORTIFY_SOURCE=2), and the loader's protections: on
# Windows ASLR and DEP marked explicitly and no SEH handler in the image (--no-seh: C++
# exceptions unwind by DWARF tables, and GNU ld cannot write a SafeSEH table), on Linux the
# relocations read-only and bound at start (RELRO, BIND_NOW). Only the C and C++ compilers get
# the flags: the resource compiler knows none of them.
function(orl_hardening)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
  # At the link too: MinGW's GCC then links its libssp (canary set from CryptGenRandom, the
  # checked calls of _FORTIFY_SOURCE) statically into each image.
  add_link_options(-fstack-protector-strong)
  # _FORTIFY_SOURCE needs optimisation; the sanitizers check those calls themselves, and
  # ASan misses overflows inside the checked variants.
  if(NOT ORL_SANITIZE AND NOT ORL_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-D_FORTIFY_SOURCE=2>)
  endif()
  if(WIN32)
    add_link_options(-Wl,--dynamicbase,--nxcompat,--no-seh)
  else()
    add_link_options(-Wl,-z,relro,-z,now)
  endif()
endfunction()

# Warnings and sanitizers for our own code.
function(orl_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(ORL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence (Asio uses it): a
    # limit of the tool, not a fault of the code.
    if(ORL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=tsan)
    endif()
  endif()
  # The lock rules of platform/thread_annotations.h, checked: a break of one fails the build.
  if(ORL_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ORL_SANITIZE AND NOT WIN32)
    target_compile_options(${target} PRIVATE -fsanitize=${ORL_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${ORL_SANITIZE})
  endif()
endfunction()

# A static library of the system's own code.
function(orl_library target)
  add_library(${target} STATIC ${ARGN})
  orl_target_defaults(${target})
endfunction()

# A companion DLL: orl_companion(target OUTPUT name.dll-stem DEF file.def SOURCES ...
# [OWN name...]) Exports exactly the names of its .def file on Windows (stdcall, undecorated),
# and the same names with default visibility natively; the file is <name>.dll / <name>.so with
# no "lib". Every export but the OWN ones (a stand-in's controls) must be an entry point of
# abi/exports.h with the argument bytes of its type: the build fails on one that is not.
function(orl_companion target)
  cmake_parse_arguments(C "" "OUTPUT;DEF" "SOURCES;LIBS;OWN" ${ARGN})
  orl_export_check(${C_DEF} check "${C_OWN}")
  add_library(${target} SHARED ${C_SOURCES} ${check})
  orl_target_defaults(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${C_OUTPUT}
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  if(WIN32)
    # Stand-ins share a real library's name; their import libraries (which nothing links, the
    # service loads the DLLs) must not share one path, which Ninja refuses.
    set_target_properties(${target} PROPERTIES SUFFIX ".dll"
                          ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/${target})
    target_sources(${target} PRIVATE ${C_DEF})
    # The .def names the undecorated stdcall names on purpose: link them without a warning.
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
  endif()
  target_link_libraries(${target} PRIVATE ${C_LIBS})
endfunction()

# orl_export_check(def out-var own): writes a source of static_asserts, one per export line of
# the .def file not named in own, each that abi/exports.h knows the line; out-var names it.
function(orl_export_check def out own)
  get_filename_component(def ${def} ABSOLUTE)
  file(STRINGS ${def} lines)
  get_filename_component(stem ${def} NAME_WE)
  set(checks "// Made by orl_export_check from ${def}.\n#include \"abi/exports.h\"\n")
  set(exports OFF)
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "EXPORTS")
      set(exports ON)
    elseif(exports AND NOT line STREQUAL "")
      string(REGEX REPLACE "@.*" "" name "${line}")
      if(NOT name IN_LIST own)
        string(APPEND checks "static_assert(abi_exports::Matches(\"${line}\"), "
               "\"${stem}.def: ${line} is no entry point of abi/exports.h with these bytes\");\n")
      endif()
    endif()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${stem}_exports_check.cpp)
  # Written only when it changes, so that a new configure rebuilds nothing.
  set(old "")
  if(EXISTS ${source})
    file(READ ${source} old)
  endif()
  if(NOT old STREQUAL checks)
    file(WRITE ${source} "${checks}")
  endif()
  # Read again when the .def file changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  set(${out} ${source} PARENT_SCOPE)
endfunction()

# A GoogleTest program, one CTest entry; Windows builds run under Wine via the emulator.
# orl_test(name SOURCES ... LIBS ... [LABELS ...])
function(orl_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orl_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "ORL_BIN=${CMAKE_BINARY_DIR}/bin")
  orl_own_wine_prefix(${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Under Wine every test runs in a prefix of its own (scripts/wine-run makes it as a copy of the
# build's prefix). Wine 8's server has been seen to crash (SIGSEGV) when a program of its
# prefix is ended abruptly while others run, and it takes every program of the prefix with it.
function(orl_own_wine_prefix)
  if(WIN32)
    foreach(test ${ARGN})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                   "ORL_WINE_PREFIX=${CMAKE_BINARY_DIR}/wineprefixes/${test}")
    endforeach()
  endif()
endfunction()

# A stand-in library for tests of a binding, lacking some of its entry points:
# orl_standin(target OUTPUT name SOURCE file FOLDER dir EXPORTS name@bytes... [OWN name...]
#             [OMIT entry...])
# The source sees OMIT_<entry> for each missing entry point; the .def lists stdcall names with
# their argument bytes, which --kill-at exports undecorated.
function(orl_standin target)
  cmake_parse_arguments(S "" "OUTPUT;SOURCE;FOLDER" "EXPORTS;OMIT;OWN" ${ARGN})
  set(exports ${S_EXPORTS})
  foreach(entry ${S_OMIT})
    list(FILTER exports EXCLUDE REGEX "^${entry}@")
  endforeach()
  list(JOIN exports "\n  " lines)
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  file(CONFIGURE OUTPUT ${def} CONTENT "EXPORTS\n  ${lines}\n")
  orl_companion(${target} OUTPUT ${S_OUTPUT} DEF ${def} SOURCES ${S_SOURCE} OWN ${S_OWN})
  list(TRANSFORM S_OMIT PREPEND OMIT_ OUTPUT_VARIABLE omitted)
  target_compile_definitions(${target} PRIVATE ${omitted})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${S_FOLDER}
                        LIBRARY_OUTPUT_DIRECTORY ${S_FOLDER})
endfunction()
