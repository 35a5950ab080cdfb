# The older window generation's core (gelmora/src/Legacy, outside Legacy/Update): services port,
# start/stop, heartbeat, pop-ups, page commands, traffic details. Its unit tests and fuzz targets.
set(_legacy_env XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/legacy-test-config
                GELMORA_KEYCHAIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/legacy-test-keychain)
# The scripted older services that the tests (and the older windows' widget tests) run against;
# test scaffolding, so it stays out of gelmora_core.
add_library(gelmora_legacy_fake STATIC tests/FakeLegacyServices.cpp)
project_warnings(gelmora_legacy_fake)
target_link_libraries(gelmora_legacy_fake PUBLIC gelmora_core)

foreach(test older_start_stop_test older_heartbeat_test older_popup_test flow_detail_test
             older_window_rules_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}.cpp)
    add_unit_test(${test} SOURCES tests/${test}.cpp LIBS gelmora_core gelmora_legacy_fake
                  ENV ${_legacy_env})
  endif()
endforeach()

foreach(fuzz older_reply_views older_page_command flow_detail)
  if(EXISTS ${PROJECT_FUZZ_DIR}/${fuzz}.cpp)
    add_fuzz_target(${fuzz} SOURCES ${PROJECT_FUZZ_DIR}/${fuzz}.cpp LIBS gelmora_core)
  endif()
endforeach()
