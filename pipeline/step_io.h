#pragma once
// STEP AP242 export with a deterministic header, and read-back. Every call
// takes stepMutex() itself (see occt_boundary.h): callers must not hold it.

#include <TopoDS_Shape.hxx>
#include <filesystem>

namespace ravo {

// Writes the shape and then makes the header deterministic: the FILE_NAME
// timestamp becomes "1970-01-01T00:00:00" and the PRODUCT name's counter "1",
// so the same shape gives the same bytes in every write and every process.
// OCCT takes file names as UTF-8: writeStep and readStep refuse any other
// name with std::system_error before OCCT sees it, so no other file is
// touched.
void writeStep(const TopoDS_Shape& shape, const std::filesystem::path& path);

// Rewrites those two header values of an existing STEP file in place. A
// failure leaves the file as it was or, when the rewrite itself fails,
// truncated or partly written.
void makeStepHeaderDeterministic(const std::filesystem::path& path);

// The one shape transferred from all roots of the file.
TopoDS_Shape readStep(const std::filesystem::path& path);

}  // namespace ravo
