# Maps commands: the state, download, catalogue refresh, import, removal and cancel.
add_library(kestrivon_commands_maps ${CMAKE_CURRENT_LIST_DIR}/maps.cpp)
target_include_directories(kestrivon_commands_maps PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kestrivon_commands_maps PUBLIC kestrivon_maps kestrivon_map_network nlohmann_json::nlohmann_json)
target_link_libraries(kestrivon_commands INTERFACE kestrivon_commands_maps)

kestrivon_test(commands_maps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/maps_test.cpp
               LIBS kestrivon_commands_maps kestrivon_pmtiles_writer)
