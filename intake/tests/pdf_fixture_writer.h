#pragma once
// A small PDF writer for test fixtures: pages with content streams written by
// the test, one shared resource dictionary (Helvetica with WinAnsi encoding
// as /F1, plus whatever fonts, forms and images a test adds), a classic
// cross-reference table, and optionally the standard security handler
// (revision 2, 40-bit RC4) with a user password.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravo::test_support {

struct PdfFixturePage {
  double width = 612.0;  // media box [0 0 width height], in points
  double height = 792.0;
  std::string content;
  std::string extra_entries;  // added to the page dictionary, e.g. "/Rotate 90"
};

class PdfFixture {
 public:
  PdfFixture();

  // Adds an object; the text is written between "n 0 obj" and "endobj".
  int addObject(const std::string& body);
  // Adds a stream with its /Length and the given further dictionary entries.
  int addStream(const std::string& entries, const std::string& data);

  // A resource every page and form can use: /<name> in the shared
  // /<category> dictionary ("Font", "XObject", "Shading") names the object.
  void addResource(const std::string& category, const std::string& name, int object);

  // A form XObject drawing `content` in its own space; /Resources are the
  // shared ones (so forms can draw forms, themselves included).
  // `extra_entries` go into the form's dictionary, e.g. "/OC 5 0 R".
  int addForm(const std::string& name, const std::string& content, const std::string& matrix,
              const std::string& bbox = "0 0 612 792", const std::string& extra_entries = "");
  // A grey 8-bit image `width` x `height` of one value.
  int addImage(const std::string& name, int width, int height, unsigned char grey);

  void addPage(PdfFixturePage page);

  // Added to the document catalog, e.g. "/OCProperties << ... >>".
  void setCatalogEntries(std::string entries);

  // The file. With a user password the streams are encrypted and /Encrypt
  // is set, so the file opens only with that password (or the owner's).
  std::string bytes(const std::optional<std::string>& user_password = std::nullopt) const;

 private:
  std::vector<std::string> objects_;  // bodies; stream data kept apart
  std::map<int, std::string> stream_data_;
  std::map<std::string, std::map<std::string, int>> resources_by_category_;
  std::vector<PdfFixturePage> pages_;
  std::string catalog_entries_;
  int resources_ = 0;
};

// A PDF literal string: the bytes in parentheses, with '(', ')' and '\'
// escaped.
std::string pdfLiteral(const std::string& bytes);

// "BT /F1 <size> Tf <x> <y> Td (<text>) Tj ET".
std::string showText(double x, double y, double size, const std::string& text,
                     const std::string& font = "F1");

}  // namespace ravo::test_support
