# Runs one fuzz target for CTest (cmake -P):
#   MODE=replay  every seed in CORPUS and every kept crash input in REGRESSIONS, once;
#   MODE=fuzz    fuzzing for SECONDS with SEED (0: a random one) from those inputs,
#                new inputs going to WORK, with the target's further OPTIONS.
# A crash, leak or time-out input found while fuzzing is copied into REGRESSIONS,
# where the replay picks it up from then on; commit it with the fix.
foreach(v FUZZER NAME CORPUS REGRESSIONS WORK MAXLEN MODE)
  # SECONDS and SEED are needed by MODE=fuzz only.
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_fuzz.cmake: ${v} is not set")
  endif()
endforeach()

# Memory limits (MB) when the caller gives none: a resident size or a single
# allocation beyond them stops the run as a finding.
if(NOT DEFINED RSS_MB)
  set(RSS_MB 2048)
endif()
if(NOT DEFINED MALLOC_MB)
  set(MALLOC_MB 512)
endif()

# Targets that write files run as nobody when started as root: their work
# directory must be theirs too.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new)
execute_process(COMMAND chmod -R a+rwX ${WORK})

set(inputs ${CORPUS})
file(GLOB kept ${REGRESSIONS}/*)
if(kept)
  list(APPEND inputs ${REGRESSIONS})
endif()
set(common -max_len=${MAXLEN} -timeout=30 -rss_limit_mb=${RSS_MB}
           -malloc_limit_mb=${MALLOC_MB} -artifact_prefix=${WORK}/)
if(DEFINED DICT AND EXISTS ${DICT})
  list(APPEND common -dict=${DICT})
endif()

if(MODE STREQUAL "replay")
  execute_process(COMMAND ${FUZZER} ${common} -runs=0 ${inputs} RESULT_VARIABLE rc)
else()
  separate_arguments(options UNIX_COMMAND "${OPTIONS}")
  execute_process(COMMAND ${FUZZER} ${common} ${options} -max_total_time=${SECONDS} -seed=${SEED}
                          -print_final_stats=1
                          ${WORK}/new ${inputs}
                  RESULT_VARIABLE rc)
endif()
if(rc EQUAL 0)
  return()
endif()

file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-* ${WORK}/slow-unit-*)
set(kept_now)
foreach(f IN LISTS found)
  get_filename_component(base ${f} NAME)
  file(COPY ${f} DESTINATION ${REGRESSIONS})
  list(APPEND kept_now ${REGRESSIONS}/${base})
endforeach()
if(kept_now)
  string(REPLACE ";" "\n  " shown "${kept_now}")
  message(FATAL_ERROR "${NAME} failed (${rc}); the input is kept for the replay:\n  ${shown}")
endif()
message(FATAL_ERROR "${NAME} failed (${rc})")
