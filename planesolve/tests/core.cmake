# Curves, constraints, registry, solve cluster and the three solvers.
ravo_add_test(planesolve_core_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/constraints_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/geometry_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/system_registry_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/solve_cluster_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/solvers_test.cpp
  LIBS ravo_planesolve
  TIMEOUT 120)
