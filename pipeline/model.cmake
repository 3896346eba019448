add_library(ravo_pipeline_model
  ${CMAKE_CURRENT_LIST_DIR}/occt_boundary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outline_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svg_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/step_io.cpp
)
target_include_directories(ravo_pipeline_model PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_pipeline_model PUBLIC ravo_graph ravo_occt)

# Graph fixtures shared by the model tests and the STEP writer probe.
add_library(ravo_pipeline_model_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/model_fixtures.cpp)
target_link_libraries(ravo_pipeline_model_fixtures PUBLIC ravo_graph)
target_include_directories(ravo_pipeline_model_fixtures PUBLIC ${PROJECT_SOURCE_DIR})

ravo_add_test(pipeline_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/outline_chain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/model_builder_test.cpp
  LIBS ravo_pipeline_model ravo_pipeline_model_fixtures
  TIMEOUT 120)
