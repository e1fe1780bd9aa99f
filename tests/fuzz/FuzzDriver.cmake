# Runs one fuzz target for ctest, keeping everything it writes out of the
# source tree:
#   cmake -DMODE=replay|run -DFUZZER=<exe> -DCORPUS=<dir> -DWORK=<dir> [-DSECONDS=n] -P FuzzDriver.cmake
# replay executes every committed seed once; run fuzzes a scratch copy of the
# corpus for SECONDS. Either fails on the first crash, leak or timeout.

foreach(var MODE FUZZER CORPUS WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "FuzzDriver.cmake needs -D${var}=...")
  endif()
endforeach()

set(artifacts ${WORK}/artifacts/)
file(MAKE_DIRECTORY ${artifacts})

if(MODE STREQUAL "replay")
  file(GLOB seeds LIST_DIRECTORIES false ${CORPUS}/*)
  list(LENGTH seeds count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no seeds in ${CORPUS}")
  endif()
  # Given files rather than a directory, libFuzzer only executes them.
  execute_process(COMMAND ${FUZZER} -artifact_prefix=${artifacts} ${seeds}
    WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result)
elseif(MODE STREQUAL "run")
  if(NOT DEFINED SECONDS)
    set(SECONDS 15)
  endif()
  set(scratch ${WORK}/corpus)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  file(GLOB seeds LIST_DIRECTORIES false ${CORPUS}/*)
  file(COPY ${seeds} DESTINATION ${scratch})
  execute_process(COMMAND ${FUZZER}
      -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=60
      -artifact_prefix=${artifacts} -print_final_stats=1 ${scratch}
    WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

if(NOT result EQUAL 0)
  file(GLOB found ${artifacts}*)
  message(FATAL_ERROR "${FUZZER} failed (${result}); artifacts: ${found}")
endif()
