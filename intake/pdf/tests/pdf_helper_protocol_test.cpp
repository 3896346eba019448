// The helper's command line and reply: every value survives the trip
// exactly, and anything but one whole well-formed reply is refused.

#include "intake/pdf/pdf_helper_protocol.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intake/pdf/pdf_helper_client.h"
#include "intake/pdf/pdf_vector_extraction.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/pdf/same_pdf_results.h"
#include "tests/support/address_space_cap.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::thrownMessage;

// The reply that `write` makes, as bytes.
std::string replyBytes(const std::function<void(PdfReplyWriter&)>& write) {
  std::FILE* file = std::tmpfile();
  PdfReplyWriter writer(::fileno(file));
  write(writer);
  std::string bytes(static_cast<std::size_t>(::lseek(::fileno(file), 0, SEEK_CUR)), '\0');
  EXPECT_EQ(::pread(::fileno(file), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::fclose(file);
  return bytes;
}

// A source that hands out `bytes` in pieces of at most `piece` bytes, as a
// pipe does.
PdfReplySource sourceOf(const std::string& bytes, std::size_t piece = 4096) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes, piece, offset](std::span<char> into) {
    std::size_t placed = 0;
    while (placed < into.size() && *offset < bytes.size()) {
      const std::size_t step = std::min({into.size() - placed, bytes.size() - *offset, piece});
      std::memcpy(into.data() + placed, bytes.data() + *offset, step);
      placed += step;
      *offset += step;
    }
    return placed;
  };
}

TEST(PdfHelperArguments, EveryCallReadsBackExactly) {
  const double dpis[] = {300.0,
                         35.9,
                         600.1,
                         0.1 + 0.2,
                         1e-300,
                         -0.0,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
  // The empty path too: the PDF layer refuses it as it does in the service.
  for (const char* const path : {"dir with space/a drawing.pdf", ""}) {
    for (const double dpi : dpis) {
      for (const PdfHelperJob job : {PdfHelperJob::render, PdfHelperJob::vectors}) {
        const PdfHelperCall call{job, path, -7, dpi};
        const std::vector<std::string> arguments = pdfHelperArguments(call);
        std::vector<const char*> argv{"ravo-pdf-helper"};
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        const PdfHelperCall read =
            parsePdfHelperArguments(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(arguments.back());
        EXPECT_EQ(read.job, job);
        EXPECT_EQ(read.pdf, call.pdf);
        EXPECT_EQ(read.page_index, -7);
        if (std::isnan(dpi)) {
          EXPECT_TRUE(std::isnan(read.dpi));
        } else {
          EXPECT_TRUE(test_support::sameBits(read.dpi, dpi));
        }
      }
    }
  }
}

TEST(PdfHelperArguments, AnythingElseIsTheUsage) {
  const std::vector<std::vector<const char*>> command_lines = {
      {"h"},
      {"h", "render", "a.pdf", "0"},
      {"h", "render", "a.pdf", "0", "300", "more"},
      {"h", "draw", "a.pdf", "0", "300"},
      {"h", "render", "a.pdf", "1x", "300"},
      {"h", "render", "a.pdf", "99999999999", "300"},
      {"h", "vectors", "a.pdf", "0", "300dpi"},
      {"h", "vectors", "a.pdf", "0", ""},
  };
  for (const auto& argv : command_lines) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { parsePdfHelperArguments(static_cast<int>(argv.size()), argv.data()); }),
              "Usage: ravo-pdf-helper render|vectors <pdf> <page> <dpi>");
  }
}

VectorDimensionExtraction plateExtraction() {
  const TempDir scratch;
  const fs::path pdf = scratch / "plate.pdf";
  test_support::writeFileBytes(pdf, test_support::dimensionedPlatePdf(false));
  VectorDimensionExtraction extraction = extractVectorDimensions(pdf, 0, 300.0, "");
  // Values the classification of this page does not make: an absent value,
  // another origin, a negative zero and a NaN.
  DimensionReading unreadable;
  unreadable.constraint_id = "x";
  unreadable.origin = ReadingOrigin::unreadable;
  unreadable.confidence = -0.0;
  unreadable.source_bbox = {std::numeric_limits<double>::quiet_NaN(), 1e-310, -1.0, 2.5};
  extraction.response.readings.push_back(unreadable);
  return extraction;
}

TEST(PdfHelperReply, AnExtractionReadsBackBitForBit) {
  const VectorDimensionExtraction sent = plateExtraction();
  ASSERT_FALSE(sent.vectors.texts.empty());
  ASSERT_FALSE(sent.vectors.segments.empty());
  ASSERT_FALSE(sent.candidates.empty());
  ASSERT_FALSE(sent.response.errors.empty());
  const std::string bytes = replyBytes([&](PdfReplyWriter& w) { w.writeVectors(sent); });
  const auto reply = readVectorsReply(sourceOf(bytes, 7));
  ASSERT_TRUE(std::holds_alternative<VectorDimensionExtraction>(reply));
  const VectorDimensionExtraction& got = std::get<VectorDimensionExtraction>(reply);

  test_support::expectSameExtraction(got, sent, test_support::Times::compared);
  EXPECT_EQ(got.response.drawing_id, "");
}

TEST(PdfHelperReply, RenderRowsArriveTightlyPacked) {
  // Three rows of two pixels, eight bytes apart in the bitmap.
  const std::vector<std::uint8_t> bitmap = {1,  2,  3,  4,  5,  6,  7,  8,  0, 0, 0, 0,
                                            9,  10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0,
                                            17, 18, 19, 20, 21, 22, 23, 24, 0, 0, 0, 0};
  PdfPageInfo page;
  page.page_index = 3;
  page.width_pt = 1.5;
  page.height_pt = 2.25;
  page.path_objects = 9;
  page.has_vector_content = true;
  const std::string bytes = replyBytes([&](PdfReplyWriter& w) {
    w.writeRender(page, BgraRows{bitmap.data(), 2, 3, 12});
  });
  const auto reply = readRenderReply(sourceOf(bytes, 5));
  ASSERT_TRUE(std::holds_alternative<PdfRenderedPixels>(reply));
  const PdfRenderedPixels& pixels = std::get<PdfRenderedPixels>(reply);
  test_support::expectSamePage(pixels.page, page);
  EXPECT_EQ(pixels.width_px, 2);
  EXPECT_EQ(pixels.height_px, 3);
  const BgraRows rows = pixels.rows();
  EXPECT_EQ(rows.stride, 8u);
  const std::vector<std::uint8_t> packed(rows.data, rows.data + 24);
  EXPECT_EQ(packed, (std::vector<std::uint8_t>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
}

TEST(PdfHelperReply, RefusalsKeepTheirClassAndText) {
  struct Case {
    std::function<void()> thrown;
    PdfHelperRefusalClass refusal_class;
  };
  const std::string text = "PDF page 0 has more than 1000000 objects \xE2\x80\x94 \n end";
  const Case cases[] = {
      {[&] { throw std::invalid_argument(text); }, PdfHelperRefusalClass::invalid_argument},
      {[&] { throw std::out_of_range(text); }, PdfHelperRefusalClass::out_of_range},
      {[&] { throw std::length_error(text); }, PdfHelperRefusalClass::logic_error},
      {[&] { throw std::runtime_error(text); }, PdfHelperRefusalClass::runtime_error},
      {[&] { throw std::system_error(std::make_error_code(std::errc::io_error), text); },
       PdfHelperRefusalClass::runtime_error},
  };
  for (const Case& c : cases) {
    PdfHelperRefusal refusal;
    try {
      c.thrown();
    } catch (const std::exception& error) {
      refusal = {refusalClassOf(error), error.what()};
    }
    EXPECT_EQ(refusal.refusal_class, c.refusal_class);
    const std::string bytes = replyBytes([&](PdfReplyWriter& w) { w.writeRefusal(refusal); });
    for (const bool render : {true, false}) {
      const PdfHelperRefusal got =
          render ? std::get<PdfHelperRefusal>(readRenderReply(sourceOf(bytes)))
                 : std::get<PdfHelperRefusal>(readVectorsReply(sourceOf(bytes)));
      EXPECT_EQ(got.refusal_class, refusal.refusal_class);
      EXPECT_EQ(got.text, refusal.text);
    }
  }
  EXPECT_EQ(thrownMessage<std::invalid_argument>([] {
              throwPdfHelperRefusal({PdfHelperRefusalClass::invalid_argument, "a"});
            }),
            "a");
  EXPECT_EQ(thrownMessage<std::out_of_range>([] {
              throwPdfHelperRefusal({PdfHelperRefusalClass::out_of_range, "b"});
            }),
            "b");
  EXPECT_THROW(throwPdfHelperRefusal({PdfHelperRefusalClass::logic_error, "c"}), std::logic_error);
  try {
    throwPdfHelperRefusal({PdfHelperRefusalClass::runtime_error, "d"});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "d");
  }
}

std::string withByte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

std::string withNumber(std::string bytes, std::size_t at, std::uint64_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
  return bytes;
}

TEST(PdfHelperReply, AnythingButOneWholeReplyIsRefused) {
  const VectorDimensionExtraction sent = plateExtraction();
  const std::string vectors = replyBytes([&](PdfReplyWriter& w) { w.writeVectors(sent); });
  const std::string refusal = replyBytes([](PdfReplyWriter& w) {
    w.writeRefusal({PdfHelperRefusalClass::invalid_argument, "no"});
  });
  const std::uint8_t pixel[4] = {0, 0, 0, 255};
  const std::string render = replyBytes([&](PdfReplyWriter& w) {
    w.writeRender(PdfPageInfo{}, BgraRows{pixel, 1, 1, 4});
  });
  // Magic (8), kind (1): a refusal's class is byte 9, its text's length
  // bytes 10 to 17; a render's page facts take 49 bytes from byte 9, then
  // its width and height.
  const std::size_t render_size = 9 + 49;
  // The first list of an extraction, the texts, is counted after the page
  // facts, two sizes, the DPI and the time.
  const std::size_t texts_count = 9 + 49 + 8 + 16;
  struct Case {
    const char* what;
    std::string bytes;
    bool render;
  };
  const std::vector<Case> cases = {
      {"nothing", "", true},
      {"nothing", "", false},
      {"another magic", withByte(refusal, 7, '2'), false},
      {"an unknown kind", withByte(refusal, 8, 9), false},
      {"a render for a vector reading", render, false},
      {"a vector reading for a render", vectors, true},
      {"an unknown refusal class", withByte(refusal, 9, 0), true},
      {"a refusal text longer than any reply", withNumber(refusal, 10, 1ULL << 62), true},
      {"a refusal cut short", refusal.substr(0, refusal.size() - 1), true},
      {"a refusal and more", refusal + "x", false},
      {"a render and more", render + std::string(1, '\0'), true},
      {"a render cut in its pixels", render.substr(0, render.size() - 1), true},
      {"no pixels", withNumber(render, render_size, 0), true},
      {"more pixels than the cap",
       withNumber(withNumber(render, render_size, 20000), render_size + 4, 20000) +
           std::string(64, '\0'),
       true},
      {"a flag of 2", withByte(render, 9 + 40, 2), true},
      {"a list longer than any reply", withNumber(vectors, texts_count, 1ULL << 40), false},
      {"an extraction cut short", vectors.substr(0, vectors.size() / 2), false},
      {"an extraction cut by one byte", vectors.substr(0, vectors.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.render) {
      EXPECT_THROW(readRenderReply(sourceOf(c.bytes)), PdfReplyFormatError);
    } else {
      EXPECT_THROW(readVectorsReply(sourceOf(c.bytes)), PdfReplyFormatError);
    }
  }
  // The untouched replies read.
  EXPECT_NO_THROW(readRenderReply(sourceOf(render)));
  EXPECT_NO_THROW(readVectorsReply(sourceOf(vectors)));
}

TEST(PdfHelperReply, ADeclaredLengthCostsNoMoreThanTheBytesThatArrive) {
  if (!kPdfHelperAddressSpaceLimited) {
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  }
  const std::string refusal = replyBytes([](PdfReplyWriter& w) {
    w.writeRefusal({PdfHelperRefusalClass::invalid_argument, "no"});
  });
  const std::string vectors =
      replyBytes([&](PdfReplyWriter& w) { w.writeVectors(plateExtraction()); });
  // A text of 3 GiB, and 50 million texts, announced and never sent.
  const std::string long_text = withNumber(refusal, 10, 3ULL << 30).substr(0, 18);
  const std::size_t texts_count = 9 + 49 + 8 + 16;
  const std::string many_texts =
      withNumber(vectors, texts_count, 50000000).substr(0, texts_count + 8 + 64);
  const test_support::AddressSpaceCap room(std::size_t{512} << 20);
  EXPECT_THROW(readRenderReply(sourceOf(long_text)), PdfReplyFormatError);
  EXPECT_THROW(readVectorsReply(sourceOf(many_texts)), PdfReplyFormatError);
}

// What the reader of a pipe got of one frame, written on another thread,
// when it held back the frame's last `held_back` bytes (at most the pipe's
// size) until the writer returned or a pause showed that it waits for them.
// `afterwards` runs on the writer's thread as soon as the writer returns, as
// whatever the helper does next would: it may change or free what the frame
// was made of.
struct HeldPipeFrame {
  std::string bytes;
  bool returned_while_held = false;
};

HeldPipeFrame sendThroughHeldPipe(std::size_t frame_size, std::size_t held_back,
                                  const std::function<void(PdfReplyWriter&)>& write,
                                  const std::function<void()>& afterwards) {
  HeldPipeFrame frame;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return frame;
  }
  held_back =
      std::min({held_back, frame_size, static_cast<std::size_t>(::fcntl(ends[0], F_GETPIPE_SZ))});
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    {
      PdfReplyWriter reply(ends[1]);
      write(reply);
    }
    afterwards();
    returned = true;
    ::close(ends[1]);
  });

  frame.bytes.resize(frame_size);
  std::size_t filled = 0;
  const auto readUpTo = [&](std::size_t end) {
    while (filled < end) {
      const ssize_t count = ::read(ends[0], frame.bytes.data() + filled, end - filled);
      if (count <= 0) return;
      filled += static_cast<std::size_t>(count);
    }
  };
  readUpTo(frame_size - held_back);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  frame.returned_while_held = returned;
  readUpTo(frame_size);
  writer.join();
  char more = 0;
  EXPECT_EQ(::read(ends[0], &more, 1), 0) << "more follows the frame";
  ::close(ends[0]);
  frame.bytes.resize(filled);
  return frame;
}

// Where two byte strings first differ, for a failure's message: printing
// megabytes whole tells nothing.
std::string firstDifference(const std::string& got, const std::string& expected) {
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return "got " + std::to_string(got.size()) + " bytes, expected " +
         std::to_string(expected.size()) + ", first difference at byte " +
         std::to_string(at - got.begin());
}

// Rows sent into a pipe travel as the bitmap's own pages: the writer may not
// return, and whatever runs next may not reuse those pages, before the
// reader has taken the last of them. Here the writer scribbles over its
// rows as soon as it returns; the reader holds back the pipe's last fill.
TEST(PdfHelperReply, RowsSentIntoAPipeAreTakenBeforeTheWriterReturns) {
  constexpr std::int32_t kWidth = 1024;
  constexpr std::int32_t kHeight = 1024;
  std::vector<std::uint8_t> pixels(4 * static_cast<std::size_t>(kWidth) * kHeight);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
  const auto write = [&](PdfReplyWriter& reply) {
    reply.writeRender(PdfPageInfo{}, BgraRows{pixels.data(), kWidth, kHeight,
                                              4 * static_cast<std::size_t>(kWidth)});
  };
  const std::string expected = replyBytes(write);
  const HeldPipeFrame frame =
      sendThroughHeldPipe(expected.size(), std::numeric_limits<std::size_t>::max(), write,
                          [&] { std::fill(pixels.begin(), pixels.end(), std::uint8_t{0xEE}); });
  EXPECT_FALSE(frame.returned_while_held) << "the writer returned with its rows still in the pipe";
  EXPECT_TRUE(frame.bytes == expected) << firstDifference(frame.bytes, expected);
}

// A text of the writer's block size or more goes into the pipe as the
// extraction's own memory, as rows do. The helper destroys its extraction
// and exits once the frame is written; here the text is overwritten and the
// extraction destroyed as soon as the writer returns, while the reader holds
// back the frame's last 20 000 bytes, and the reader must still get the text
// as it was. Sizes around the block: the writer copies smaller texts.
TEST(PdfHelperReply, TextsSentIntoAPipeAreTakenBeforeTheWriterReturns) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (const std::size_t size :
       {kBlock - 1, kBlock, kBlock + 1, kBlock + 4097, 3 * kBlock + 20000}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + i % 23);
    text.replace(size - 6, 6, "TAIL42");
    auto extraction = std::make_unique<VectorDimensionExtraction>();
    extraction->vectors.texts.push_back({text, {1.0, 2.0, 3.0, 4.0}});
    extraction->millimeter_units_verified = true;
    const auto write = [&](PdfReplyWriter& reply) { reply.writeVectors(*extraction); };
    const std::string expected = replyBytes(write);
    const HeldPipeFrame frame = sendThroughHeldPipe(expected.size(), 20000, write, [&] {
      std::string& sent = extraction->vectors.texts.front().text;
      std::fill(sent.begin(), sent.end(), '\xEE');
      extraction.reset();
    });
    EXPECT_TRUE(frame.bytes == expected) << firstDifference(frame.bytes, expected);
    const auto reply = readVectorsReply(sourceOf(frame.bytes));
    ASSERT_TRUE(std::holds_alternative<VectorDimensionExtraction>(reply));
    const VectorDimensionExtraction& got = std::get<VectorDimensionExtraction>(reply);
    ASSERT_EQ(got.vectors.texts.size(), 1u);
    EXPECT_TRUE(got.vectors.texts.front().text == text)
        << firstDifference(got.vectors.texts.front().text, text);
    EXPECT_TRUE(got.millimeter_units_verified);
  }
}

}  // namespace
}  // namespace ravo
