// ravo-pdf-helper: one PDF job per run for the service (pdf_helper_client.h),
// its reply on standard output (pdf_helper_protocol.h). Exit code 0 once a
// whole reply (a result or a refusal) is written; any other ending leaves no
// reply the service accepts.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_helper_protocol.h"
#include "intake/pdf/pdf_vector_extraction.h"

namespace {

// Codes of runs that wrote no whole reply.
constexpr int kUsageExit = 2;
constexpr int kOutOfMemoryExit = 3;
constexpr int kNoReplyExit = 4;

// Ends the process without the exit-time work (freeing the library and
// whatever a sanitizer does at exit): the reply is out, and nothing after it
// may change how the run ends.
[[noreturn]] void end(int code) { ::_exit(code); }

}  // namespace

int main(int argc, char** argv) {
  ravo::PdfHelperCall call;
  try {
    call = ravo::parsePdfHelperArguments(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    end(kUsageExit);
  }

  ravo::PdfReplyWriter reply(STDOUT_FILENO);
  try {
    if (call.job == ravo::PdfHelperJob::render) {
      ravo::renderPdfPageRows(call.pdf, call.page_index, call.dpi,
                              [&reply](const ravo::PdfPageInfo& page, const ravo::BgraRows& rows) {
                                reply.writeRender(page, rows);
                              });
    } else {
      reply.writeVectors(ravo::extractVectorDimensions(call.pdf, call.page_index, call.dpi, ""));
    }
  } catch (const std::bad_alloc&) {
    // The address space ran out: the run passed a limit, which the service
    // reports as such.
    end(kOutOfMemoryExit);
  } catch (const std::exception& error) {
    if (reply.started()) end(kNoReplyExit);
    try {
      reply.writeRefusal({ravo::refusalClassOf(error), error.what()});
    } catch (const std::exception&) {
      end(kNoReplyExit);
    }
  } catch (...) {
    end(kNoReplyExit);
  }
  end(0);
}
