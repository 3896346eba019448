/*
 * Writes a shape to STEP and reads one back through OCCT, holding stepMutex() around each
 * exchange. writeStep first checks that the path survives OCCT's name conversion, then transfers
 * and writes the shape. Still under the lock, it rewrites the header so the FILE_NAME timestamp is
 * a fixed value and the OCCT PRODUCT name ends in the counter 1, which gives the same bytes for
 * the same shape on every run. makeStepHeaderDeterministic applies that rewrite alone to an
 * existing file.
 */
#include "pipeline/step_io.h"

#include <IFSelect_ReturnStatus.hxx>
#include <Interface_Static.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Reader.hxx>
#include <STEPControl_Writer.hxx>
#include <TCollection_AsciiString.hxx>
#include <TCollection_ExtendedString.hxx>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "occt/occt_boundary.h"
#include "platform/files.h"

namespace ravo {
namespace {

constexpr std::string_view kFileNamePrefix = "FILE_NAME('Open CASCADE Shape Model','";
constexpr std::string_view kProductPrefix = "PRODUCT('Open CASCADE STEP translator ";
constexpr std::string_view kProductOpen = "PRODUCT('";

// OCCT opens files through a UTF-8 decode and re-encode of the narrow name.
// A name that does not survive that unchanged (bytes that are not UTF-8, an
// embedded NUL) would make OCCT write or read some other file, so it is
// refused before OCCT sees it.
std::string occtFileName(const std::filesystem::path& path) {
  // name is the string that OCCT later receives as a C string.
  std::string name = path.string();
  const bool unchanged = guardOcct([&name] {
    // Decodes name as UTF-8 into an extended string and encodes it back. Any difference counts as
    // a change, including truncation at an embedded NUL by c_str.
    const TCollection_AsciiString round_trip(
        TCollection_ExtendedString(name.c_str(), Standard_True));
    return name ==
           std::string_view(round_trip.ToCString(), static_cast<std::size_t>(round_trip.Length()));
  });
  if (!unchanged) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "STEP file path is not valid UTF-8: " + name);
  }
  return name;
}

std::string readStepText(const std::filesystem::path& path) {
  try {
    return platform::readWholeFile(path);
  } catch (const platform::FileError& error) {
    // A directory is reported as a failed read, as callers have always seen
    // it: a stream opens a directory and fails on the first read.
    const bool opened = error.step() != platform::FileStep::open || error.errorNumber() == EISDIR;
    throw platform::FileError(error.step(), error.errorNumber(), error.path(),
                              (opened ? "Cannot read STEP header for deterministic output: "
                                      : "Cannot reopen STEP file for deterministic header: ") +
                                  path.string());
  }
}

void fixTimestamp(std::string& text) {
  // Only the first FILE_NAME record found is changed.
  const std::size_t record = text.find(kFileNamePrefix);
  if (record == std::string::npos) {
    throw std::runtime_error("STEP header is missing the OCCT FILE_NAME record");
  }
  const std::size_t start = record + kFileNamePrefix.size();
  // The timestamp is the text between the prefix and the next "',(". An empty timestamp is
  // refused, as is a missing end.
  const std::size_t end = text.find("',(", start);
  if (end == std::string::npos || end == start) {
    throw std::runtime_error("STEP header has an invalid FILE_NAME timestamp");
  }
  text.replace(start, end - start, "1970-01-01T00:00:00");
}

void fixProductCounter(std::string& text) {
  const std::size_t record = text.find(kProductPrefix);
  if (record == std::string::npos) {
    throw std::runtime_error("STEP data is missing the OCCT PRODUCT record");
  }
  // The name starts right after "PRODUCT('", so it includes the translator words matched by
  // kProductPrefix.
  const std::size_t name_start = record + kProductOpen.size();
  const std::size_t name_end = text.find("',", name_start);
  if (name_end == std::string::npos) {
    throw std::runtime_error("STEP data has an invalid OCCT PRODUCT record");
  }
  const std::string old_name = text.substr(name_start, name_end - name_start);
  // The counter is the last blank-separated word. It must be all digits and becomes "1", so a name
  // "A B 17" turns into "A B 1".
  const std::size_t last_blank = old_name.rfind(' ');
  const std::string counter = old_name.substr(last_blank + 1);
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("STEP data has an invalid OCCT PRODUCT counter");
  }
  const std::string new_name = old_name.substr(0, last_blank + 1) + "1";

  // Replacement is limited to the PRODUCT record up to its first ");", or to the end of the text
  // if there is none.
  const std::size_t close = text.find(");", record);
  const std::size_t record_end = close == std::string::npos ? text.size() : close + 2;
  std::size_t search = record;
  for (;;) {
    const std::size_t at = text.find(old_name, search);
    if (at == std::string::npos || at >= record_end) {
      break;
    }
    text.replace(at, old_name.size(), new_name);
    // Continuing the search after the inserted name keeps the loop from matching text it has just
    // written.
    search = at + new_name.size();
  }
}

// Callers must hold stepMutex(). The file is read, edited and written back whole.
void rewriteHeaderLocked(const std::filesystem::path& path) {
  std::string text = readStepText(path);
  fixTimestamp(text);
  fixProductCounter(text);
  platform::writeWholeFile(path, text,
                           {"Cannot write deterministic STEP header: " + path.string(),
                            "Failed while writing deterministic STEP header: " + path.string()});
}

}  // namespace

void writeStep(const TopoDS_Shape& shape, const std::filesystem::path& path) {
  if (shape.IsNull()) {
    throw std::invalid_argument("Cannot write a null shape to STEP");
  }
  // Checked before taking the lock, so a refused path never blocks other STEP work.
  const std::string name = occtFileName(path);
  std::lock_guard<std::mutex> lock(stepMutex());
  guardOcct([&] {
    // The schema parameter is refused until a STEP controller exists.
    STEPControl_Controller::Init();
    STEPControl_Writer writer;
    if (!Interface_Static::SetCVal("write.step.schema", "AP242DIS")) {
      throw std::runtime_error("OCCT rejected the AP242 STEP schema setting");
    }
    writer.Model(Standard_True);
    if (writer.Transfer(shape, STEPControl_AsIs, Standard_True) != IFSelect_RetDone) {
      throw std::runtime_error("OCCT failed to transfer the model to STEP AP242");
    }
    if (writer.Write(name.c_str()) != IFSelect_RetDone) {
      throw std::runtime_error("OCCT failed to write STEP file: " + name);
    }
  });
  // Runs while the lock is still held, so a readStep in this process never sees the header before
  // it is rewritten.
  rewriteHeaderLocked(path);
}

void makeStepHeaderDeterministic(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(stepMutex());
  // The same header rewrite that writeStep performs, applied to an existing file.
  rewriteHeaderLocked(path);
}

TopoDS_Shape readStep(const std::filesystem::path& path) {
  const std::string name = occtFileName(path);
  std::lock_guard<std::mutex> lock(stepMutex());
  return guardOcct([&name] {
    STEPControl_Reader reader;
    if (reader.ReadFile(name.c_str()) != IFSelect_RetDone) {
      throw std::runtime_error("OCCT failed to read STEP file: " + name);
    }
    // TransferRoots returns the number of roots transferred; none leaves nothing to measure.
    if (reader.TransferRoots() < 1) {
      throw std::runtime_error("OCCT STEP file contains no transferable roots: " + name);
    }
    // OneShape gives a single shape, which is a compound when several roots were transferred.
    TopoDS_Shape shape = reader.OneShape();
    if (shape.IsNull()) {
      throw std::runtime_error("OCCT produced a null shape from STEP file: " + name);
    }
    return shape;
  });
}

}  // namespace ravo
