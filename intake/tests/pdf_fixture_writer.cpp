/*
 * Collects object bodies, stream data, shared resources and pages, numbering objects from 1 in the
 * order they are added. Anything that needs the full set is left to `bytes()`. `bytes()` works on
 * copies: it fills the reserved resources object and appends the page tree, content streams,
 * catalog and optional `/Encrypt` dictionary. It then writes each object, recording its offset,
 * and ends with the cross-reference table and trailer. Because it is const and copies, one fixture
 * can be serialised several times, with or without a password.
 */
#include "intake/tests/pdf_fixture_writer.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace ravo::test_support {
namespace {

// `padded()` appends this to a password and cuts the result to 32 bytes. Encrypted under the file
// key, it also becomes the `/U` entry.
const std::string kPadding(
    "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
    "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
    32);
// This is written twice as the trailer `/ID` and mixed into the file key. With the other inputs
// fixed, the key then varies only with the user password.
const std::string kDocumentId("0123456789ABCDEF");
// This is written as `/P`, and as four little-endian bytes it is part of the file-key input.
constexpr int kPermissions = -4;

std::string md5(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // `EVP_Digest` signals success with 1. Any other result becomes an exception rather than a
  // partial digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("test fixture: MD5 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The key schedule permutes 0..255 using the key bytes cyclically, so `key` must not be empty.
// Each data byte is then XORed with the next keystream byte, and applying the function twice with
// one key restores the data.
std::string rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> state{};
  for (int i = 0; i < 256; ++i) {
    state[i] = static_cast<unsigned char>(i);
  }
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + state[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(state[i], state[j]);
  }
  std::string out(data);
  for (std::size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + state[i]) & 0xFF;
    std::swap(state[i], state[j]);
    out[n] = static_cast<char>(out[n] ^ state[(state[i] + state[j]) & 0xFF]);
  }
  return out;
}

// Example: "abc" becomes "abc" followed by the first 29 padding bytes, and a 40-byte password is
// cut to its first 32.
std::string padded(const std::string& password) { return (password + kPadding).substr(0, 32); }

std::string hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    // Each byte becomes two upper-case hex digits, so the 16-byte document ID becomes 32
    // characters. `digits` holds the two digits plus the terminator.
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

// The low byte comes first: 258 in 3 bytes gives 02 01 00.
std::string littleEndian(long long value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string number(double value) {
  char text[64];
  // `%g` drops trailing zeros, so 612.0 prints as 612 and 6.672 as 6.672.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string dictionaryOf(const std::map<std::string, int>& entries) {
  std::string text = "<<";
  for (const auto& [name, object] : entries) {
    // `std::map` iterates names in sorted order, so the dictionary text is the same whatever order
    // resources were added in.
    text += " /" + name + " " + std::to_string(object) + " 0 R";
  }
  return text + " >>";
}

}  // namespace

PdfFixture::PdfFixture() {
  // This reserves object 1 for the shared resource dictionary. Its body stays empty until
  // `bytes()` fills it, so resources added later still appear in it.
  resources_ = addObject("");
  addResource("Font", "F1",
              addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                        "/Encoding /WinAnsiEncoding >>"));
}

int PdfFixture::addObject(const std::string& body) {
  objects_.push_back(body);
  // Object numbers start at 1: the number is the vector size after the push.
  return static_cast<int>(objects_.size());
}

int PdfFixture::addStream(const std::string& entries, const std::string& data) {
  const int object = addObject(entries);
  // The data is kept apart from the body so that `bytes()` can add `/Length` and, with a password,
  // encrypt the payload.
  stream_data_[object] = data;
  return object;
}

void PdfFixture::addResource(const std::string& category, const std::string& name, int object) {
  // Adding the same name twice in one category replaces the earlier object.
  resources_by_category_[category][name] = object;
}

int PdfFixture::addForm(const std::string& name, const std::string& content,
                        const std::string& matrix, const std::string& bbox,
                        const std::string& extra_entries) {
  // Every form points at the one shared resources object, which is how a form can name other forms
  // or itself.
  const int object = addStream("/Type /XObject /Subtype /Form /BBox [" + bbox + "] /Matrix [" +
                                   matrix + "] /Resources " + std::to_string(resources_) + " 0 R" +
                                   (extra_entries.empty() ? "" : " " + extra_entries),
                               content);
  addResource("XObject", name, object);
  return object;
}

int PdfFixture::addImage(const std::string& name, int width, int height, unsigned char grey) {
  const int object =
      addStream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                    std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                std::string(static_cast<std::size_t>(width) * height, static_cast<char>(grey)));
  addResource("XObject", name, object);
  return object;
}

void PdfFixture::addPage(PdfFixturePage page) { pages_.push_back(std::move(page)); }

void PdfFixture::setCatalogEntries(std::string entries) { catalog_entries_ = std::move(entries); }

std::string PdfFixture::bytes(const std::optional<std::string>& user_password) const {
  std::vector<std::string> bodies = objects_;
  std::map<int, std::string> data = stream_data_;
  const auto add = [&bodies](std::string body) {
    bodies.push_back(std::move(body));
    return static_cast<int>(bodies.size());
  };
  std::string resources = "<<";
  for (const auto& [category, entries] : resources_by_category_) {
    resources += " /" + category + " " + dictionaryOf(entries);
  }
  // `resources_` is a 1-based object number, hence the -1 index.
  bodies[resources_ - 1] = resources + " >>";

  // This is reserved before the pages so each page can name it as `/Parent`. Its body is filled
  // once all kids are known.
  const int pages_object = add("");
  std::string kids;
  for (const PdfFixturePage& page : pages_) {
    // Each page gets a content stream object, then its page object, numbered after the pages
    // object.
    const int content = add("");
    data[content] = page.content;
    const int page_object =
        add("<< /Type /Page /Parent " + std::to_string(pages_object) + " 0 R /MediaBox [0 0 " +
            number(page.width) + " " + number(page.height) + "] /Resources " +
            std::to_string(resources_) + " 0 R /Contents " + std::to_string(content) + " 0 R " +
            page.extra_entries + " >>");
    kids += std::to_string(page_object) + " 0 R ";
  }
  bodies[pages_object - 1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>";
  const int catalog = add("<< /Type /Catalog /Pages " + std::to_string(pages_object) + " 0 R" +
                          (catalog_entries_.empty() ? "" : " " + catalog_entries_) + " >>");

  std::string trailer_extra;
  std::string file_key;
  if (user_password) {
    // The `/O` value is the padded user password, RC4-encrypted under the first 5 bytes of the MD5
    // of a fixed padded owner password.
    const std::string owner = rc4(md5(padded("owner")).substr(0, 5), padded(*user_password));
    // The 40-bit file key is the first 5 bytes of the MD5 of the padded user password, the `/O`
    // value, the permissions and the document ID.
    file_key = md5(padded(*user_password) + owner + littleEndian(kPermissions, 4) + kDocumentId)
                   .substr(0, 5);
    const int encrypt =
        add("<< /Filter /Standard /V 1 /R 2 /O <" + hex(owner) + "> /U <" +
            hex(rc4(file_key, kPadding)) + "> /P " + std::to_string(kPermissions) + " >>");
    trailer_extra = " /Encrypt " + std::to_string(encrypt) + " 0 R";
  }

  // The bytes above 127 on the second line mark the file as binary to readers.
  std::string file = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const int object = static_cast<int>(i + 1);
    // This records where the "n 0 obj" line of object i + 1 starts, for its xref entry.
    offsets.push_back(file.size());
    file += std::to_string(object) + " 0 obj\n";
    const auto stream = data.find(object);
    if (stream == data.end()) {
      file += bodies[i] + "\nendobj\n";
      continue;
    }
    std::string payload = stream->second;
    if (user_password) {
      // The per-object key is the MD5 of the file key, the object number in 3 bytes and generation
      // 0 in 2, cut to 10 bytes. Only stream payloads are encrypted.
      payload =
          rc4(md5(file_key + littleEndian(object, 3) + littleEndian(0, 2)).substr(0, 10), payload);
    }
    // `/Length` is the payload size after encryption, which RC4 leaves unchanged.
    file += "<< " + bodies[i] + " /Length " + std::to_string(payload.size()) + " >>\nstream\n" +
            payload + "\nendstream\nendobj\n";
  }
  const std::size_t xref = file.size();
  // Entry 0 is the free-list head. Entries for objects 1..n follow in the same order as `offsets`.
  file += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // Each entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space,
    // n, then a space and newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    file += entry;
  }
  file += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root " +
          std::to_string(catalog) + " 0 R /ID [<" + hex(kDocumentId) + "> <" + hex(kDocumentId) +
          ">]" + trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return file;
}

// Example: a(b) becomes (a\(b\)). Every other byte, including those above 127, passes through
// unchanged.
std::string pdfLiteral(const std::string& bytes) {
  std::string text = "(";
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      text.push_back('\\');
    }
    text.push_back(c);
  }
  return text + ")";
}

std::string showText(double x, double y, double size, const std::string& text,
                     const std::string& font) {
  // Example: `showText(100, 650, 24, "25")` gives "BT /F1 24 Tf 100 650 Td (25) Tj ET" plus a
  // newline.
  return "BT /" + font + " " + number(size) + " Tf " + number(x) + " " + number(y) + " Td " +
         pdfLiteral(text) + " Tj ET\n";
}

}  // namespace ravo::test_support
