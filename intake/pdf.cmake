# PDF intake on MuPDF: document access, page facts, page rendering, the vector
# walk and vector dimension extraction. This is the only library that links
# MuPDF (static, about 44 MB per program), so only what needs PDFs may link
# it; ravo-cli must not.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MUPDF REQUIRED mupdf)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)

add_library(ravo_intake_pdf
  pdf_content_reader.cpp
  pdf_document.cpp
  pdf_library.cpp
  pdf_page_model.cpp
  pdf_page_walk.cpp
  pdf_vector_extraction.cpp
)
target_include_directories(ravo_intake_pdf PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(ravo_intake_pdf SYSTEM PRIVATE ${MUPDF_STATIC_INCLUDE_DIRS})
target_link_libraries(ravo_intake_pdf
  PUBLIC ravo_intake_vector ravo_intake_raster
  PRIVATE ravo_platform ${MUPDF_STATIC_LDFLAGS} PkgConfig::HARFBUZZ)

if(RAVO_BUILD_TESTS OR RAVO_BUILD_BENCHMARKS)
  # The PDF writer behind every PDF fixture of the tests and the benchmark.
  add_library(ravo_pdf_fixtures STATIC tests/pdf_fixture_writer.cpp tests/pdf_fixture_sheets.cpp)
  target_include_directories(ravo_pdf_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ravo_pdf_fixtures PUBLIC OpenSSL::Crypto)
endif()

ravo_add_test(intake_pdf_test
  SOURCES
    tests/pdf_page_model_test.cpp
    tests/pdf_document_test.cpp
    tests/pdf_page_walk_test.cpp
    tests/pdf_vector_extraction_test.cpp
  LIBS ravo_intake_pdf ravo_pdf_fixtures
  TIMEOUT 120)

# Damaged files through every PDF operation; run_pdf_robustness_asan.sh runs
# it with sanitizers over more files.
ravo_add_test(intake_pdf_robustness_test
  SOURCES tests/pdf_robustness_test.cpp
  LIBS ravo_intake_pdf ravo_pdf_fixtures
  TIMEOUT 300)

if(RAVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(intake_pdf_benchmark benchmarks/pdf_benchmark.cpp)
  target_link_libraries(intake_pdf_benchmark PRIVATE
    ravo_intake_pdf ravo_pdf_fixtures ravo_platform benchmark::benchmark)
endif()

# ravo-cli must stay free of MuPDF: its symbols show the pipeline it runs and
# nothing of the PDF library.
if(RAVO_BUILD_TESTS AND TARGET ravo-cli)
  add_test(NAME intake_pdf_not_in_ravo_cli
    COMMAND sh -c "nm -C \"$1\" | awk '/runGraphPipeline/ { ran = 1 } /fz_new_context/ { pdf = 1 } END { exit !(ran && !pdf) }'"
            sh $<TARGET_FILE:ravo-cli>)
endif()
