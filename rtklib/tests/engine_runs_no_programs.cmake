# Fails when the engine library we build can start a shell or another program: RTKLIB once built
# shell commands from input file names (decompression) and ran them with system().
# Usage: cmake -DNM=<nm> -DLIBRARY=<librtklib_static.a> -P engine_runs_no_programs.cmake
execute_process(COMMAND ${NM} --undefined-only --format=posix ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${LIBRARY}: ${errors}")
endif()
# Every object of the archive names what it calls; an empty list would mean the scan saw nothing.
if(NOT symbols MATCHES "(^|\n)fopen[ @]")
  message(FATAL_ERROR "the scan of ${LIBRARY} found no call to fopen: it did not read the engine's symbols")
endif()
set(forbidden system popen execl execlp execle execv execvp execvpe execve execveat fexecve fork vfork
  clone posix_spawn posix_spawnp wordexp)
set(found "")
foreach(name IN LISTS forbidden)
  if(symbols MATCHES "(^|\n)${name}[ @]")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the engine library calls ${found}")
endif()
message(STATUS "the engine library calls none of: ${forbidden}")
