# ravo-service started again on the jobs directory it left behind.
if(TARGET ravo-service AND TARGET ravo_service_job_client)
  ravo_add_test(recovery_e2e_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/recovery_e2e_test.cpp
      ${PROJECT_SOURCE_DIR}/service/tests/service_test_support.cpp
    LIBS ravo_service ravo_service_job_client
    TIMEOUT 180)
  if(TARGET recovery_e2e_test)
    add_dependencies(recovery_e2e_test ravo-service)
    target_compile_definitions(recovery_e2e_test PRIVATE
      RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
  endif()
endif()

# Completion decisions against ravo-service, across kills and restarts.
if(RAVO_BUILD_TESTS)
  ravo_add_test(completion_e2e_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/completion_e2e_test.cpp
    LIBS ravo_service ravo_service_job_client
    TIMEOUT 300)
  add_dependencies(completion_e2e_test ravo-service)
  target_compile_definitions(completion_e2e_test PRIVATE
    RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
endif()
