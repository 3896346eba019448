# ravo_pipeline_model: model builder, measurement, SVG views and STEP. Tests
# and their helpers are built only with RAVO_BUILD_TESTS.
add_library(ravo_pipeline_model
  ${CMAKE_CURRENT_LIST_DIR}/outline_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svg_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/step_io.cpp
)
target_include_directories(ravo_pipeline_model PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_pipeline_model PUBLIC ravo_graph ravo_occt ravo_occt_boundary ravo_platform)

if(RAVO_BUILD_TESTS)
  # Graph fixtures shared by the model tests and the STEP writer probe.
  add_library(ravo_pipeline_model_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/model_fixtures.cpp)
  target_link_libraries(ravo_pipeline_model_fixtures PUBLIC ravo_graph)
  target_include_directories(ravo_pipeline_model_fixtures PUBLIC ${PROJECT_SOURCE_DIR})

  ravo_add_test(pipeline_model_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/outline_chain_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_builder_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/measurement_test.cpp
    LIBS ravo_pipeline_model ravo_pipeline_model_fixtures
    TIMEOUT 120)

  add_executable(pipeline_step_probe ${CMAKE_CURRENT_LIST_DIR}/tests/step_probe_main.cpp)
  target_link_libraries(pipeline_step_probe PRIVATE ravo_pipeline_model ravo_pipeline_model_fixtures)

  ravo_add_test(pipeline_step_io_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/step_io_test.cpp
    LIBS ravo_pipeline_model ravo_pipeline_model_fixtures
    TIMEOUT 120)
  if(TARGET pipeline_step_io_tests)
    add_dependencies(pipeline_step_io_tests pipeline_step_probe)
    target_compile_definitions(pipeline_step_io_tests PRIVATE
      RAVO_STEP_PROBE="$<TARGET_FILE:pipeline_step_probe>")
  endif()

  ravo_add_test(pipeline_occt_boundary_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/occt_boundary_test.cpp
    LIBS ravo_pipeline_model ravo_pipeline_model_fixtures
    TIMEOUT 60)

  ravo_add_test(pipeline_svg_views_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/svg_views_test.cpp
    LIBS ravo_pipeline_model ravo_pipeline_model_fixtures
    TIMEOUT 120)
endif()
