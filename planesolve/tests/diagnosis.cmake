# Diagnosis, conflict and redundancy analysis, and solve preparation.
# Included from planesolve/CMakeLists.txt, so paths are relative to planesolve/.
ravo_add_test(planesolve_diagnosis_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/diagnosis_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/redundancy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/prepare_test.cpp
  LIBS ravo_planesolve
  TIMEOUT 120)

# Timing of the diagnosis on generated sketches; run by hand, never by ctest.
if(RAVO_BUILD_BENCHMARKS)
  find_package(benchmark)
  if(benchmark_FOUND)
    add_executable(planesolve_diagnosis_benchmark
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/diagnosis_benchmark.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/sketch_generator.cpp)
    target_link_libraries(planesolve_diagnosis_benchmark PRIVATE ravo_planesolve benchmark::benchmark)
  endif()
endif()
