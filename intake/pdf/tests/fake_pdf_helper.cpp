// A stand-in for ravo-pdf-helper that ends its run in the ways the real one
// may, chosen by the file name of the PDF it is given (its stem):
//   limits     refuses with what it runs under: "cpu <s> as <bytes> core
//              <bytes> death <signal> leader <0|1> descriptors <open
//              descriptors above 2>" (a limit not set reads -1; death is the
//              signal it gets once its starting thread ends, 0 for none)
//   killed     dies of SIGKILL before it replies
//   crashed    dies of SIGSEGV before it replies
//   silent     exits 0 without a reply
//   sleeper    replies nothing and waits to be killed
//   spinner    burns CPU time until its limit ends it
//   lingering  leaves a process in its group that waits to be killed (its
//              pid in <pdf>.pid), then refuses
//   cut        exits 0 halfway through a render reply
//   trailing   a refusal followed by more output
//   oversized  a render reply beyond the pixel cap, then its pixels
//   wrong_size a render of 10 x 10 pixels for a page of 72 x 72 points (at
//              72 DPI, 72 x 72 pixels)
//   unhappy    a refusal, then exit code 1
//   garbage    output that is no reply

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "intake/pdf/pdf_helper_protocol.h"

namespace {

using ravo::PdfHelperRefusalClass;
using ravo::PdfReplyWriter;

long long limitOf(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long long>(limit.rlim_cur);
}

int deathSignal() {
  int signal_number = -1;
  ::prctl(PR_GET_PDEATHSIG, &signal_number);
  return signal_number;
}

int openDescriptorsAbove2() {
  int count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::stoi(name);
    if (fd > 2 && fd != own) ++count;
  }
  ::closedir(directory);
  return count;
}

ravo::PdfPageInfo squarePage(double points) {
  ravo::PdfPageInfo page;
  page.width_pt = points;
  page.height_pt = points;
  return page;
}

void renderOf(PdfReplyWriter& reply, const ravo::PdfPageInfo& page, std::int32_t width,
              std::int32_t height) {
  const std::vector<std::uint8_t> pixels(4 * static_cast<std::size_t>(width) * height, 255);
  reply.writeRender(page, ravo::BgraRows{pixels.data(), width, height, 4 * std::size_t(width)});
}

// The reply `write` makes, as bytes.
std::string frameOf(const std::function<void(PdfReplyWriter&)>& write) {
  std::FILE* file = std::tmpfile();
  PdfReplyWriter out(::fileno(file));
  write(out);
  std::string bytes(static_cast<std::size_t>(::lseek(::fileno(file), 0, SEEK_CUR)), '\0');
  ::pread(::fileno(file), bytes.data(), bytes.size(), 0);
  std::fclose(file);
  return bytes;
}

void writeOut(const std::string& bytes) {
  (void)!::write(STDOUT_FILENO, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path pdf = argv[2];
  const std::string mode = pdf.stem().string();
  PdfReplyWriter reply(STDOUT_FILENO);
  if (mode == "limits") {
    const std::string text = "cpu " + std::to_string(limitOf(RLIMIT_CPU)) + " as " +
                             std::to_string(limitOf(RLIMIT_AS)) + " core " +
                             std::to_string(limitOf(RLIMIT_CORE)) + " death " +
                             std::to_string(deathSignal()) + " leader " +
                             std::to_string(::getpgrp() == ::getpid() ? 1 : 0) + " descriptors " +
                             std::to_string(openDescriptorsAbove2());
    reply.writeRefusal({PdfHelperRefusalClass::runtime_error, text});
    return 0;
  }
  if (mode == "killed") ::raise(SIGKILL);
  if (mode == "crashed") ::raise(SIGSEGV);
  if (mode == "silent") return 0;
  if (mode == "sleeper") {
    for (;;) ::pause();
  }
  if (mode == "spinner") {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (mode == "lingering") {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    std::ofstream(pdf.string() + ".pid") << child << "\n";
    reply.writeRefusal({PdfHelperRefusalClass::invalid_argument, "lingering"});
    return 0;
  }
  if (mode == "cut") {
    const std::string frame =
        frameOf([](PdfReplyWriter& out) { renderOf(out, squarePage(24), 100, 100); });
    writeOut(frame.substr(0, frame.size() / 2));
    return 0;
  }
  if (mode == "trailing") {
    reply.writeRefusal({PdfHelperRefusalClass::invalid_argument, "trailing"});
    writeOut("x");
    return 0;
  }
  if (mode == "oversized") {
    // 20 000 x 20 000 pixels, one row given for all: the reply runs on for
    // 1.6 GB unless it is refused at its size.
    const std::vector<std::uint8_t> row(80000, 255);
    reply.writeRender(squarePage(4800), ravo::BgraRows{row.data(), 20000, 20000, 0});
    return 0;
  }
  if (mode == "wrong_size") {
    renderOf(reply, squarePage(72.0), 10, 10);
    return 0;
  }
  if (mode == "unhappy") {
    reply.writeRefusal({PdfHelperRefusalClass::invalid_argument, "unhappy"});
    return 1;
  }
  if (mode == "garbage") {
    writeOut("not a reply\n");
    return 0;
  }
  return 2;
}
