#pragma once
// Drawing sheets as slanted scans, for the deskew cases of binding.

#include "intake/tests/raster_sheet.h"

namespace ravo::test_support {

// The sheet as a scan slanted by `degrees` about the canvas centre (the
// normalization's own rotation, so deskewing by the opposite angle undoes
// it): the canvas rotated, and each text box replaced by the box of its
// rotated corners.
DrawnSheet slantSheet(const DrawnSheet& sheet, double degrees);

}  // namespace ravo::test_support
