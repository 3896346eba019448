// What refusing a hostile JSON text costs, counted through this executable's
// own global operator new and delete: every byte the readers allocate is
// seen, so the bounds are exact and the same on every run.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "graph/graph_reader.h"
#include "graph/json_text.h"
#include "intake/reader/provider_files.h"
#include "platform/utf8.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* block) {
  if (block == nullptr) return nullptr;
  const std::size_t now = live_bytes += malloc_usable_size(block);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void* allocate(std::size_t size) {
  void* block = counted(std::malloc(std::max<std::size_t>(size, 1)));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  void* block = counted(std::aligned_alloc(align, rounded));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace ravo {
namespace {

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t k32MiB = 32 * kMiB;
constexpr std::size_t k16MiB = 16 * kMiB;
const JsonRefusals kRefusals = {"too deep", "too many", "syntax: "};

// The most a call held at once beyond what was live before it, and the text
// it was refused with ("" when it returned).
struct Parse {
  std::size_t peak = 0;
  std::string refusal;
};

Parse measure(const std::function<void()>& call) {
  Parse parse;
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  try {
    call();
  } catch (const std::exception& error) {
    parse.refusal = error.what();
  }
  parse.peak = peak_bytes.load() - before;
  return parse;
}

Parse measure(const std::string& body) {
  return measure([&] { (void)parseLimitedJsonText(body, kRefusals); });
}

// Far below a document of any of these bodies (a gigabyte for the empty
// objects). The parser holds a few words of state, and the JSON library's
// lexer the text of a run of brackets and commas until the next scalar: two
// bytes for each one read, 6 MiB for the million objects read before the
// refusal.
constexpr std::size_t kHostilePeakBound = 8 * 1024 * 1024;

TEST(LimitedJsonTextMemory, HostileBodiesAreRefusedWithinAFewMegabytes) {
  std::string objects = "[{}";
  while (objects.size() + 4 <= k32MiB) objects += ",{}";
  objects += "]";
  const struct {
    const char* shape;
    std::string body;
    const char* refusal;
  } cases[] = {
      {"17 levels", std::string(17, '[') + std::string(17, ']'), "too deep"},
      {"32 MiB of [", std::string(k32MiB, '['), "too deep"},
      {"32 MiB array of empty objects", std::move(objects), "too many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const Parse parse = measure(c.body);
    EXPECT_EQ(parse.refusal, c.refusal);
    EXPECT_LT(parse.peak, kHostilePeakBound);
  }
}

// The counting sees the parser's allocations: a body inside the limits is
// built, and its document costs far more than the bound above.
TEST(LimitedJsonTextMemory, ADocumentInsideTheLimitsIsCounted) {
  std::string objects = "[{}";
  for (int i = 1; i < 100000; ++i) objects += ",{}";
  objects += "]";
  const Parse parse = measure(objects);
  EXPECT_EQ(parse.refusal, "");
  EXPECT_GT(parse.peak, 100000 * sizeof(nlohmann::json));
}

// Control bytes as the JSON library's message quotes them.
std::string escapedControls(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += std::string("<U+00") + kHex[(c >> 4) & 1] + kHex[c & 15] + ">";
    } else {
      text += c;
    }
  }
  return text;
}

std::string syntaxMessage(std::size_t line, std::size_t column, const std::string& rest) {
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
         ", column " + std::to_string(column) + ": syntax error while parsing value - " + rest;
}

// The hostile texts: far from their last string or number (blanks, then a
// byte that is no JSON), where the library quotes every blank it read; and
// one long string or number, which the library keeps and quotes whole.
struct Hostile {
  const char* shape;
  std::function<std::string(std::size_t size)> text;
  // The library's message on the text, as far as a refusal quotes it.
  std::function<std::string(const std::string& text)> message;
  // The most a refusal may hold at once beyond the text itself.
  std::size_t (*peak_bound)(std::size_t size);
};

const std::vector<Hostile>& hostileTexts() {
  static const std::vector<Hostile> texts = {
      {"newlines then x", [](std::size_t size) { return std::string(size - 1, '\n') + "x"; },
       [](const std::string& text) {
         return syntaxMessage(
             text.size(), 1,
             "invalid literal; last read: '" + escapedControls(text.substr(0, 600)));
       },
       // The runs never reach the library: a few pages of state.
       [](std::size_t) { return kMiB; }},
      {"blanks then x",
       [](std::size_t size) {
         std::string text;
         text.reserve(size);
         while (text.size() + 1 < size) text += " \t\r\n"[text.size() % 4];
         return text + "x";
       },
       [](const std::string& text) {
         const std::size_t lines = std::count(text.begin(), text.end(), '\n');
         const std::size_t column = text.size() - text.rfind('\n') - 1;
         return syntaxMessage(
             lines + 1, column,
             "invalid literal; last read: '" + escapedControls(text.substr(0, 600)));
       },
       [](std::size_t) { return kMiB; }},
      {"an unterminated string of backslashes",
       [](std::size_t size) { return "\"" + std::string(size - 1, '\\'); },
       [](const std::string& text) {
         // An odd number of backslashes: the last one escapes the end.
         return syntaxMessage(1, text.size() + 1,
                              "invalid string: forbidden character after backslash; last read: '" +
                                  text.substr(0, 600));
       },
       // The lexer's buffers of the string, the quote it builds of them and
       // the message built from the quote: the library's own cost.
       [](std::size_t size) { return 7 * size; }},
      {"1 followed by zeros", [](std::size_t size) { return "1" + std::string(size - 1, '0'); },
       [](const std::string& text) {
         return "[json.exception.out_of_range.406] number overflow parsing '" + text.substr(0, 600);
       },
       // As for a string, and the library quotes the number twice.
       [](std::size_t size) { return 10 * size; }},
  };
  return texts;
}

void expectRefusal(const std::string& refusal, std::size_t peak, const std::string& prefix,
                   const std::string& message, std::size_t peak_bound) {
  EXPECT_EQ(refusal, prefix + platform::quoteLibraryText(message));
  EXPECT_LE(refusal.size(), prefix.size() + platform::kMaxQuotedBytes + 3);
  EXPECT_TRUE(refusal.ends_with("...")) << refusal;
  EXPECT_LT(peak, peak_bound);
}

// Each hostile text wherever JSON comes from outside: on the four JSON
// routes (32 MiB bodies), in a graph file (32 MiB, as ravo-cli and a job's
// worker read it) and in a reader file (16 MiB, a provider's limit), each
// refused with its code, the library's message cut to 512 bytes and "...",
// and memory of the order of reading the text.
class HostileTextsOnRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LocalService::Impl>(test_support::loopbackConfig(jobs_.path()));
    // The completion route looks its job up before it reads the body; the
    // worker refuses the job at once and then stays idle.
    const HttpRequest submit = jsonRequest(
        "/api/jobs",
        test_support::graphJobBody("drawing-1", {{"units", "mm"}}, test_support::pngSignature())
            .dump());
    ASSERT_EQ(service_->routeRequest(submit).status, 202);
    const auto deadline =
        std::chrono::steady_clock::now() + test_support::hangBound(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(service_->jobs_mutex);
        const JobStatus status = service_->jobs.at("job-00000001")->status;
        if (status == JobStatus::rejected || status == JobStatus::completed) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the job did not end";
  }

  static HttpRequest jsonRequest(const std::string& target, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers["content-type"] = "application/json";
    request.body = std::move(body);
    return request;
  }

  test_support::TempDir jobs_{"ravo-hostile-json"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(HostileTextsOnRoutes, EachIsRefusedWithTheRoutesCodeAShortTextAndLittleMemory) {
  const struct {
    const char* name;
    std::string target;
    int status;
    std::string code;
    std::string prefix;
  } routes[] = {
      {"job submission", "/api/jobs", 400, "invalid_job_request", "Job body is not valid JSON: "},
      {"completion decision", "/api/jobs/job-00000001/completion", 400,
       "invalid_completion_decision", ""},
      {"pilot submission", "/api/pilot/jobs", 400, "invalid_pilot_request",
       "Z23-Arev body is not valid JSON: "},
      // Not a refusal of the review's rules: a failed review.
      {"pilot review", "/api/pilot/jobs/pilot-00000001/review", 500, "pilot_review_failed", ""},
  };
  for (const Hostile& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.shape);
    HttpRequest request = jsonRequest("", hostile.text(k32MiB));
    const std::string message = hostile.message(request.body);
    for (const auto& route : routes) {
      SCOPED_TRACE(route.name);
      request.target = route.target;
      HttpResponse response;
      const Parse parse = measure([&] { response = service_->routeRequest(request); });
      EXPECT_EQ(response.status, route.status);
      const nlohmann::json body = nlohmann::json::parse(response.body);
      EXPECT_EQ(body["error"]["code"], route.code);
      expectRefusal(body["error"]["message"].get<std::string>(), parse.peak, route.prefix, message,
                    hostile.peak_bound(k32MiB));
    }
  }
}

TEST(HostileTexts, InAGraphFileAreRefusedWithAShortTextAndLittleMemory) {
  const test_support::TempDir files("ravo-hostile-graph");
  const std::filesystem::path path = files / "graph.json";
  for (const Hostile& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.shape);
    const std::string text = hostile.text(k32MiB);
    test_support::writeFileBytes(path, text);
    const Parse parse = measure([&] { (void)readDimensionGraphFile(path); });
    // The reader holds the file's text while it parses it.
    expectRefusal(parse.refusal, parse.peak,
                  "DimensionGraph '" + path.string() + "' is invalid: ", hostile.message(text),
                  text.size() + hostile.peak_bound(k32MiB));
  }
}

TEST(HostileTexts, InAReaderFileAreRefusedWithAShortTextAndLittleMemory) {
  const test_support::TempDir files("ravo-hostile-reader");
  const std::filesystem::path path = files / "plate-1.json";
  for (const Hostile& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.shape);
    const std::string text = hostile.text(k16MiB);
    test_support::writeFileBytes(path, text);
    const Parse as_json = measure([&] { (void)readJsonFile(path, "Embedded reader response"); });
    expectRefusal(as_json.refusal, as_json.peak,
                  "Embedded reader response is invalid JSON: ", hostile.message(text),
                  text.size() + hostile.peak_bound(k16MiB));
    const Parse as_response = measure([&] { (void)readProviderResponse(path, "plate-1"); });
    expectRefusal(as_response.refusal, as_response.peak,
                  "Agent-Reader v2 response '" + path.string() + "' is invalid: ",
                  hostile.message(text), text.size() + hostile.peak_bound(k16MiB));
  }
}

}  // namespace
}  // namespace ravo
