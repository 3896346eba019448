# ravo-cli, run as a child process.
if(TARGET ravo-cli AND TARGET ravo_platform)
  ravo_add_test(cli_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
    LIBS ravo_platform nlohmann_json::nlohmann_json
    TIMEOUT 120)
  if(TARGET cli_e2e_tests)
    add_dependencies(cli_e2e_tests ravo-cli)
    target_compile_definitions(cli_e2e_tests PRIVATE RAVO_CLI_PATH="$<TARGET_FILE:ravo-cli>")
  endif()
endif()
