# Job submission, the job workers with their traffic report, and the job and
# web-file read routes.
target_sources(ravo_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/completion_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/completion_transition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_submission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/traffic_report.cpp
)
target_link_libraries(ravo_service PUBLIC ravo_intake_raster ravo_completion)

if(RAVO_BUILD_TESTS)
  add_library(ravo_service_job_client STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/job_client.cpp)
  target_include_directories(ravo_service_job_client PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ravo_service_job_client PUBLIC
    ravo_service_test_client ravo_intake_reader nlohmann_json::nlohmann_json)

  ravo_add_test(service_jobs_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/base64_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/traffic_report_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/job_submission_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/job_routes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/job_worker_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/completion_rerun_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/completion_transition_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/completion_routes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_test_support.cpp
    LIBS ravo_service ravo_service_job_client
    TIMEOUT 120)

  # The real programs, run as child processes.
  if(TARGET ravo-cli AND TARGET ravo_raster_canvas)
    ravo_add_test(jobs_e2e_test
      SOURCES
        ${PROJECT_SOURCE_DIR}/tests/e2e/jobs_e2e_test.cpp
        ${PROJECT_SOURCE_DIR}/intake/tests/raster_sheet.cpp
      LIBS ravo_platform ravo_graph ravo_raster_canvas ravo_service_job_client
      TIMEOUT 180)
    if(TARGET jobs_e2e_test)
      add_dependencies(jobs_e2e_test ravo-service ravo-cli)
      target_compile_definitions(jobs_e2e_test PRIVATE
        RAVO_SERVICE_PATH="$<TARGET_FILE:ravo-service>" RAVO_CLI_PATH="$<TARGET_FILE:ravo-cli>")
    endif()
  endif()
endif()
