# RTKLIB, the PPK engine, built by us from the source package of the installed Debian version (fetched
# by the set-up into .deps/rtklib-src) with the patches of rtklib/patches, as a static library.
#
# The compile definitions size RTKLIB's records: they set the layout of the observation, option and
# solution structures and the satellite numbering, so the library and every file that includes its
# header take them from `rtklib_engine_headers` alone (rtklib/tests guards that they agree).
#   NFREQ=3   carrier frequencies: L1, L1+L2 and L1+L2+L5 are the program's frequency modes
#   NEXOBS=0  no extended observation codes (each observation record is a third of Debian's size)
#   ENA*      GLONASS, QZSS, Galileo, BeiDou and NavIC satellites, which the options may select
#   TRACE     the level-2 trace file the failure diagnosis reads
set(KESTRIVON_RTKLIB_DEFINITIONS ENAGLO ENAQZS ENAGAL ENACMP ENAIRN NFREQ=3 NEXOBS=0 TRACE)
# The definitions Debian built its libRTKLib.so with; only the agreement check against that library uses them.
set(KESTRIVON_DEBIAN_RTKLIB_DEFINITIONS ENAGLO ENAQZS ENAGAL ENACMP ENAIRN NFREQ=5 NEXOBS=3 TRACE)

set(rtklib_source ${KESTRIVON_RTKLIB_SOURCE})
set(rtklib_patches ${CMAKE_SOURCE_DIR}/rtklib/patches)
if(NOT EXISTS ${rtklib_source}/src/rtklib.h OR NOT EXISTS ${rtklib_source}/.version)
  message(FATAL_ERROR "RTKLIB source package missing in ${rtklib_source}: run `make setup` (scripts/setup.sh) first")
endif()
file(READ ${rtklib_source}/.version rtklib_version)
string(STRIP "${rtklib_version}" rtklib_version)

# What postpos() and the simulator reach (the same set as RTKLIB's own rnx2rtkp makefile).
set(rtklib_units rtkcmn rinex rtkpos postpos solution lambda geoid sbas preceph pntpos ephemeris options
  ppp ppp_ar rtcm rtcm2 rtcm3 rtcm3e ionex tides)

# The patched copy is made again whenever the source version, the series or a patch changes.
file(STRINGS ${rtklib_patches}/series rtklib_series REGEX "^[^#]")
set(rtklib_inputs ${rtklib_source}/.version ${rtklib_patches}/series)
foreach(p IN LISTS rtklib_series)
  list(APPEND rtklib_inputs ${rtklib_patches}/${p})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rtklib_inputs})
set(rtklib_stamp_text "${rtklib_version}")
foreach(input IN LISTS rtklib_inputs)
  file(SHA256 ${input} sum)
  string(APPEND rtklib_stamp_text " ${sum}")
endforeach()

set(rtklib_patched ${CMAKE_BINARY_DIR}/rtklib-patched)
set(rtklib_stamp ${rtklib_patched}/.applied)
set(rtklib_applied "")
if(EXISTS ${rtklib_stamp})
  file(READ ${rtklib_stamp} rtklib_applied)
endif()
if(NOT rtklib_applied STREQUAL rtklib_stamp_text)
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(REMOVE_RECURSE ${rtklib_patched})
  file(MAKE_DIRECTORY ${rtklib_patched}/src)
  # Copied with new modification times, so that a source package of another version is always rebuilt.
  foreach(file IN LISTS rtklib_units ITEMS rtklib)
    foreach(extension c h)
      if(EXISTS ${rtklib_source}/src/${file}.${extension})
        configure_file(${rtklib_source}/src/${file}.${extension} ${rtklib_patched}/src/${file}.${extension} COPYONLY)
      endif()
    endforeach()
  endforeach()
  foreach(p IN LISTS rtklib_series)
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -i ${rtklib_patches}/${p}
      WORKING_DIRECTORY ${rtklib_patched}
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      file(REMOVE_RECURSE ${rtklib_patched})
      message(FATAL_ERROR "The RTKLIB patch rtklib/patches/${p} does not apply to the rtklib ${rtklib_version} "
        "source package in ${rtklib_source}. The patches are written for that version's src/ folder; update "
        "them for the installed version (and check the solutions again) before building.\n${output}")
    endif()
  endforeach()
  file(WRITE ${rtklib_stamp} "${rtklib_stamp_text}")
endif()

add_library(rtklib_engine_headers INTERFACE)
target_include_directories(rtklib_engine_headers SYSTEM INTERFACE ${rtklib_patched}/src)
target_compile_definitions(rtklib_engine_headers INTERFACE ${KESTRIVON_RTKLIB_DEFINITIONS})

list(TRANSFORM rtklib_units PREPEND ${rtklib_patched}/src/ OUTPUT_VARIABLE rtklib_files)
list(TRANSFORM rtklib_files APPEND .c)
add_library(rtklib_static STATIC ${rtklib_files} ${CMAKE_SOURCE_DIR}/rtklib/engine_layout.c)
target_link_libraries(rtklib_static PUBLIC rtklib_engine_headers m pthread)
# -O3 in every build type (matmul and matinv carry the filter). ISO C without contraction of a*b+c into
# fused multiply-adds, so that the arithmetic stays that of Debian's build whatever the target CPU.
# RTKLIB's own warnings are not ours to fix.
set_target_properties(rtklib_static PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(rtklib_static PRIVATE _DEFAULT_SOURCE)
target_compile_options(rtklib_static PRIVATE -O3 -ffp-contract=off -w)

# Link `rtklib_engine` to call RTKLIB; rtklib/ adds the host callbacks to it.
add_library(rtklib_engine INTERFACE)
target_link_libraries(rtklib_engine INTERFACE rtklib_static)
