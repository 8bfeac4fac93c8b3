# Debian's RTKLIB library with the header of the same version's source package (fetched by the set-up).
# The compile definitions must be the ones Debian built the library with: they change the layout of
# RTKLIB's structures and the satellite numbering (rtklib/tests guards this).
find_library(RTKLIB_LIBRARY NAMES RTKLib PATHS /usr/lib /usr/lib/x86_64-linux-gnu REQUIRED)
if(NOT EXISTS ${KESTRIVON_RTKLIB_SOURCE}/src/rtklib.h)
  message(FATAL_ERROR "RTKLIB header missing: run `make setup` (scripts/setup.sh) first")
endif()
add_library(rtklib_engine_headers INTERFACE)
target_include_directories(rtklib_engine_headers SYSTEM INTERFACE ${KESTRIVON_RTKLIB_SOURCE}/src)
target_compile_definitions(rtklib_engine_headers INTERFACE ENAGLO ENAQZS ENAGAL ENACMP ENAIRN NFREQ=5 NEXOBS=3 TRACE)

# Link `rtklib_engine` to call RTKLIB; rtklib/ adds the host callbacks to it.
add_library(rtklib_engine INTERFACE)
target_link_libraries(rtklib_engine INTERFACE rtklib_engine_headers ${RTKLIB_LIBRARY} m pthread)
