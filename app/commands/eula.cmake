# eula_state, eula_accept, legal_notices.
add_library(kestrivon_commands_eula ${CMAKE_CURRENT_LIST_DIR}/eula.cpp)
target_include_directories(kestrivon_commands_eula PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrivon_commands_eula PUBLIC kestrivon_eula nlohmann_json::nlohmann_json)
target_link_libraries(kestrivon_commands INTERFACE kestrivon_commands_eula)

kestrivon_test(commands_eula_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eula_test.cpp LIBS kestrivon_commands_eula kestrivon_parsers_test_support)
