# ravo_pipeline: constraint analysis, the pipeline driver and its report.
if(TARGET ravo_pipeline_model AND TARGET ravo_planesolve AND TARGET ravo_graph)
  add_library(ravo_pipeline
    ${CMAKE_CURRENT_LIST_DIR}/constraint_analysis.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipeline_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipeline_driver.cpp
  )
  target_include_directories(ravo_pipeline PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ravo_pipeline PUBLIC ravo_pipeline_model ravo_planesolve ravo_graph ravo_platform)

  # Graphs built in code, for the tests and the benchmark.
  if(RAVO_BUILD_TESTS OR RAVO_BUILD_BENCHMARKS)
    add_library(ravo_pipeline_analysis_graphs STATIC
      ${CMAKE_CURRENT_LIST_DIR}/tests/analysis_graphs.cpp)
    target_link_libraries(ravo_pipeline_analysis_graphs PUBLIC ravo_graph)
  endif()
  ravo_add_test(pipeline_analysis_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/constraint_analysis_test.cpp
    LIBS ravo_pipeline ravo_pipeline_analysis_graphs
    TIMEOUT 60)
  ravo_add_test(pipeline_driver_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pipeline_driver_test.cpp
    LIBS ravo_pipeline ravo_pipeline_analysis_graphs
    TIMEOUT 120)

  # Stage timings of the pipeline; a program to run by hand, not a test.
  if(RAVO_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
    add_executable(pipeline_benchmark ${CMAKE_CURRENT_LIST_DIR}/benchmarks/pipeline_benchmark.cpp)
    target_link_libraries(pipeline_benchmark PRIVATE
      ravo_pipeline ravo_pipeline_analysis_graphs benchmark::benchmark)
    target_compile_definitions(pipeline_benchmark PRIVATE RAVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endif()
