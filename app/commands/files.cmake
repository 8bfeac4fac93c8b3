# validate_file and parse_mrk.
add_library(kestrivon_commands_files ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
target_include_directories(kestrivon_commands_files PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrivon_commands_files PUBLIC kestrivon_mrk kestrivon_rinex nlohmann_json::nlohmann_json)
target_link_libraries(kestrivon_commands INTERFACE kestrivon_commands_files)

kestrivon_test(commands_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/files_test.cpp LIBS kestrivon_commands_files)
