# ravo-service with the embedded reader provider and a fake external reader.
if(TARGET ravo-service AND TARGET ravo_service_job_client AND TARGET ravo_fake_reader_root)
  ravo_add_test(embedded_reader_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/embedded_reader_e2e_test.cpp
    LIBS ravo_platform ravo_service_job_client ravo_fake_reader_root
    TIMEOUT 120)
  if(TARGET embedded_reader_e2e_test)
    add_dependencies(embedded_reader_e2e_test ravo-service)
    target_compile_definitions(embedded_reader_e2e_test PRIVATE
      RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
  endif()
endif()
