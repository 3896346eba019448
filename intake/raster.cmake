# Raster intake: normalization, entity extraction, reading validation and the
# binding grammars.
add_library(ravo_intake_raster
  raster_image.cpp
  raster_normalization.cpp
  raster_extraction.cpp
  raster_grammars.cpp
  raster_binding.cpp
)
target_include_directories(ravo_intake_raster PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_intake_raster PUBLIC ravo_intake_reader ravo_graph ravo_occt
  ravo_occt_boundary PRIVATE ravo_platform)

if(RAVO_BUILD_TESTS OR RAVO_BUILD_BENCHMARKS)
  # The drawing canvas lives with the shared fixtures; whoever configures
  # first defines it.
  if(NOT TARGET ravo_raster_canvas)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fixtures/raster
                     ${PROJECT_BINARY_DIR}/tests/fixtures/raster)
  endif()
endif()

ravo_add_test(intake_raster_test
  SOURCES
    tests/raster_image_test.cpp
    tests/raster_normalization_test.cpp
    tests/raster_extraction_test.cpp
  LIBS ravo_intake_raster ravo_raster_canvas
  TIMEOUT 120)

ravo_add_test(intake_raster_binding_test
  SOURCES
    tests/raster_grammars_test.cpp
    tests/raster_validation_test.cpp
    tests/raster_binding_test.cpp
    tests/raster_sheet.cpp
  LIBS ravo_intake_raster ravo_raster_canvas
  TIMEOUT 120)

# Bound graphs through the model pipeline, once the pipeline library exists.
if(TARGET ravo_pipeline)
  ravo_add_test(intake_raster_pipeline_test
    SOURCES
      tests/raster_pipeline_test.cpp
      tests/raster_sheet.cpp
    LIBS ravo_intake_raster ravo_raster_canvas ravo_pipeline
    TIMEOUT 120)
endif()

if(RAVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(intake_raster_benchmark
    benchmarks/raster_benchmark.cpp
    tests/raster_sheet.cpp)
  target_link_libraries(intake_raster_benchmark PRIVATE
    ravo_intake_raster ravo_raster_canvas benchmark::benchmark)
endif()
