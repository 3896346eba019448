# ravo-service running pilot jobs: PNG drawings of our own read by the mock,
# file and embedded providers (a fake external reader), restarts and recovery.
ravo_add_test(pilot_e2e_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pilot_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/intake/tests/raster_sheet.cpp
  LIBS ravo_platform ravo_pilot ravo_raster_canvas ravo_service_job_client ravo_fake_reader_root
  TIMEOUT 180)
if(RAVO_BUILD_TESTS)
  add_dependencies(pilot_e2e_test ravo-service)
  target_compile_definitions(pilot_e2e_test PRIVATE RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
endif()

# The whole pilot workflow through the real program: review, model stage,
# artifacts and the evidence bundle read by GNU tar, sha256sum and Python.
ravo_add_test(pilot_workflow_e2e_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pilot_workflow_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/intake/tests/raster_sheet.cpp
    ${PROJECT_SOURCE_DIR}/pilot/tests/pilot_pdf_sheets.cpp
  LIBS ravo_platform ravo_raster_canvas ravo_service_job_client ravo_pdf_fixtures
  TIMEOUT 300)
if(RAVO_BUILD_TESTS)
  add_dependencies(pilot_workflow_e2e_test ravo-service)
  target_compile_definitions(pilot_workflow_e2e_test PRIVATE
    RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>")
endif()
