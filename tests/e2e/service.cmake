# ravo-service, run as a child process.
if(TARGET ravo-service AND TARGET ravo_service_test_client)
  ravo_add_test(service_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_program_test.cpp
    LIBS ravo_platform ravo_service_test_client nlohmann_json::nlohmann_json
    TIMEOUT 60)
  if(TARGET service_e2e_tests)
    add_dependencies(service_e2e_tests ravo-service)
    target_compile_definitions(service_e2e_tests PRIVATE
      RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
  endif()
endif()
# End-to-end tests of the job routes join here.
include(${CMAKE_CURRENT_LIST_DIR}/service_jobs.cmake OPTIONAL)
