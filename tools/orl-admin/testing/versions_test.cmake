# --version of each shipped program but the service: one line "<name> (ORL Service) <version>"
# on standard output, nothing on standard error, exit code 0.
#   cmake -DRUN=<emulator words joined by |, or empty> -DVERSION=x.y.z
#         -DPROGRAMS=<program files joined by |> -P versions_test.cmake
string(REPLACE "|" ";" RUN "${RUN}")
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
list(LENGTH PROGRAMS count)
if(count LESS 3)
  message(FATAL_ERROR "versions_test: programs missing: ${PROGRAMS}")
endif()
string(REPLACE "." "\\." version "${VERSION}")
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME_WE)
  execute_process(COMMAND ${RUN} ${program} --version
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code STREQUAL "0")
    message(FATAL_ERROR "${name} --version: exit ${code}, expected 0; stderr: ${err}")
  endif()
  if(NOT out MATCHES "^${name} \\(ORL Service\\) ${version}\r?\n$")
    message(FATAL_ERROR "${name} --version printed \"${out}\", not \"${name} (ORL Service) ${VERSION}\"")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "${name} --version: unexpected stderr \"${err}\"")
  endif()
  message(STATUS "${name} --version: ${out}")
endforeach()
