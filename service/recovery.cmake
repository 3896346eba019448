# Start-up recovery of the persisted local jobs, and its tests.
target_sources(ravo_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/job_recovery.cpp)

if(RAVO_BUILD_TESTS AND TARGET ravo_service_job_client)
  ravo_add_test(service_recovery_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/job_recovery_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_test_support.cpp
    LIBS ravo_service ravo_service_job_client
    TIMEOUT 120)
endif()
