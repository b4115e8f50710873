# The real orl-client program against orl-client-stand-in: a write from a file and one from
# standard input, a read to standard output that must give back every byte value unchanged (no
# line-end translation), the same read through a list of addresses whose first refuses, a store
# error, a refused connection, a mistaken list and --help, each with its exit code and its one
# line on stderr.
#   cmake -DRUN=<emulator words joined by |, or empty> -DCLIENT=... -DSTAND_IN=... -DDIR=...
#         -P program_test.cmake
# The stand-in and the client steps run at the same time as a pipeline; the steps (STAGE
# client) wait for the stand-in's port file, and the stand-in stops after the fifth answer.
string(REPLACE "|" ";" RUN "${RUN}")
set(answered_steps 5)

# run_client(EXIT code [STDERR regex] [INPUT file] [OUTPUT file] ARGS ...)
function(run_client)
  cmake_parse_arguments(C "" "EXIT;STDERR;INPUT;OUTPUT" "ARGS" ${ARGN})
  set(io)
  if(C_INPUT)
    list(APPEND io INPUT_FILE ${C_INPUT})
  endif()
  if(C_OUTPUT)
    list(APPEND io OUTPUT_FILE ${C_OUTPUT})
  else()
    list(APPEND io OUTPUT_VARIABLE out)
  endif()
  execute_process(COMMAND ${RUN} ${CLIENT} ${C_ARGS} --settings client.ini --port ${PORT}
                          --timeout-ms 30000
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE code ERROR_VARIABLE err ${io})
  list(JOIN C_ARGS " " shown)
  if(NOT code STREQUAL C_EXIT)
    message(FATAL_ERROR "orl-client ${shown}: exit ${code}, expected ${C_EXIT}; stderr: ${err}")
  endif()
  if(C_STDERR AND NOT err MATCHES "${C_STDERR}")
    message(FATAL_ERROR "orl-client ${shown}: stderr \"${err}\" does not match \"${C_STDERR}\"")
  endif()
  if(NOT C_STDERR AND NOT err STREQUAL "")
    message(FATAL_ERROR "orl-client ${shown}: unexpected stderr \"${err}\"")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

if(STAGE STREQUAL "client")
  foreach(attempt RANGE 600)
    if(EXISTS ${DIR}/port)
      break()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
  endforeach()
  if(NOT EXISTS ${DIR}/port)
    message(FATAL_ERROR "the stand-in wrote no port file")
  endif()
  file(STRINGS ${DIR}/port PORT LIMIT_COUNT 1)
  run_client(EXIT 0 ARGS write --offset 100 --in block.bin)
  run_client(EXIT 0 INPUT ${DIR}/block.bin ARGS write --offset 1000)
  run_client(EXIT 0 OUTPUT ${DIR}/read.bin ARGS read --offset 1000 --length 256)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DIR}/block.bin ${DIR}/read.bin
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "the block read back differs from the block written")
  endif()
  # Port 1 of the loopback address refuses: nothing listens there for a user.
  run_client(EXIT 0 OUTPUT ${DIR}/read2.bin
             ARGS read --offset 1000 --length 256 --host 127.0.0.1:1,127.0.0.1)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DIR}/block.bin ${DIR}/read2.bin
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "the block read through the second address differs")
  endif()
  run_client(EXIT 1 STDERR "^orl-client: [^\n]*store result 2: [^\n]+\r?\n$"
             ARGS read --offset 65500 --length 100)
  return()
endif()

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${RUN} ${STAND_IN} --fixture . WORKING_DIRECTORY ${DIR}
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(code)
  message(FATAL_ERROR "stand-in --fixture: exit ${code}: ${err}")
endif()
string(REPLACE ";" "|" run_joined "${RUN}")
execute_process(
  COMMAND ${RUN} ${STAND_IN} --settings server.ini --port-file port --stop-after ${answered_steps}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=client "-DRUN=${run_joined}" -DCLIENT=${CLIENT} -DDIR=${DIR}
          -P ${CMAKE_CURRENT_LIST_FILE}
  WORKING_DIRECTORY ${DIR} RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "stand-in and client steps: exit codes ${results}\n${out}${err}")
endif()

# The stand-in has stopped, so its port now refuses.
file(STRINGS ${DIR}/port PORT LIMIT_COUNT 1)
run_client(EXIT 2 STDERR "^orl-client: cannot connect to 127\\.0\\.0\\.1:${PORT}: [^\n]+\r?\n$"
           ARGS read --offset 0 --length 16)
if(NOT out STREQUAL "")
  message(FATAL_ERROR "a failed read wrote to stdout: ${out}")
endif()
run_client(EXIT 3 STDERR "^orl-client: read: --host: \"a:0\" is not an address: [^\n]+\r?\n$"
           ARGS read --offset 0 --length 16 --host a:0)
run_client(EXIT 0 ARGS --help)
if(NOT out MATCHES "^usage: orl-client read")
  message(FATAL_ERROR "--help printed: ${out}")
endif()
