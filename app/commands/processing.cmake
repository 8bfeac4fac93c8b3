# export_csv, and the readers of the run_ppk and export_csv requests.
add_library(kestrivon_commands_processing ${CMAKE_CURRENT_LIST_DIR}/processing.cpp)
target_include_directories(kestrivon_commands_processing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrivon_commands_processing PUBLIC kestrivon_processing nlohmann_json::nlohmann_json)
target_link_libraries(kestrivon_commands INTERFACE kestrivon_commands_processing)

kestrivon_test(commands_processing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/processing_test.cpp
               LIBS kestrivon_commands_processing kestrivon_parsers_test_support)

# run_ppk: the PPK run from the four input files to the camera positions.
add_library(kestrivon_commands_run_ppk ${CMAKE_CURRENT_LIST_DIR}/run_ppk.cpp)
target_include_directories(kestrivon_commands_run_ppk PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrivon_commands_run_ppk PUBLIC kestrivon_rtklib_driver kestrivon_processing
  kestrivon_commands_files nlohmann_json::nlohmann_json)
target_link_libraries(kestrivon_commands INTERFACE kestrivon_commands_run_ppk)

kestrivon_test(commands_run_ppk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/run_ppk_test.cpp
               ${PROJECT_SOURCE_DIR}/app/tests/russian_desktop.cpp
               LIBS kestrivon_commands_run_ppk kestrivon_processing_test_support kestrivon_process_locale)
