# Native PDF text: the dimension notation classifier and the classification of
# a page's text into candidate readings. No PDF library here: the page arrives
# as plain values that the PDF layer fills.
add_library(ravo_intake_vector
  dimension_notation.cpp
  numeric_fragments.cpp
  unit_evidence.cpp
  vector_dimensions.cpp
)
target_include_directories(ravo_intake_vector PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_intake_vector PUBLIC ravo_intake_reader ravo_graph)

ravo_add_test(intake_vector_test
  SOURCES
    tests/dimension_notation_test.cpp
    tests/numeric_fragments_test.cpp
    tests/unit_evidence_test.cpp
    tests/vector_dimensions_test.cpp
  LIBS ravo_intake_vector)

if(RAVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(intake_vector_benchmark benchmarks/vector_benchmark.cpp)
  target_link_libraries(intake_vector_benchmark PRIVATE ravo_intake_vector benchmark::benchmark)
endif()
