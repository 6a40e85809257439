/*
 * Tests for the wrapper around the ONNX Runtime C API tables, run against the fake tables of the
 * fake::Test fixture. They cover capturing the API tables and the errors when a table is absent or
 * too old, turning statuses into Errors and Error kinds into status codes, replacing NULs in text
 * sent to the runtime, lossy UTF-8 decoding of strings coming from it, and guard, which turns any
 * exception into a status. Tests set entries of fake::table and fake::ep_table to null or to stubs
 * to simulate missing functions.
 */
#include "capture.h"
#include "ort/api.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging.h"
#include "ort/fake_ort.h"
#include "errors.h"

namespace {

using quorvel::error::Error;
namespace api = quorvel::ort::api;

using quorvel::testing::Events;

class Api : public fake::Test {};

// The text of the ONNX Runtime error `f` throws.
std::string ort_text(const std::function<void()>& f) {
  // error_of runs f and returns the Error it throws; every caller here expects the Ort kind.
  const Error e = quorvel::testing::error_of(f);
  EXPECT_EQ(e.kind(), Error::Kind::Ort);
  return e.text();
}

TEST_F(Api, CaptureFailuresNameTheirCause) {
  // Bases that lack GetApi, return no table for the requested version, or also lack the version
  // text function; the last gives an empty version in the message.
  OrtApiBase no_get_api{nullptr, []() noexcept { return "1.29.0"; }};
  OrtApiBase old_ort{[](uint32_t) noexcept -> const OrtApi* { return nullptr; }, []() noexcept { return "1.28.0"; }};
  OrtApiBase old_no_text{[](uint32_t) noexcept -> const OrtApi* { return nullptr; }, nullptr};
  EXPECT_EQ(ort_text([] { api::init(nullptr); }), "onnxruntime: null OrtApiBase");
  EXPECT_EQ(ort_text([&] { api::init(&no_get_api); }), "onnxruntime: OrtApiBase::GetApi missing");
  EXPECT_EQ(ort_text([&] { api::init(&old_ort); }),
            "onnxruntime: onnxruntime 1.28.0 does not provide API version 29; this provider needs onnxruntime >= 1.29");
  EXPECT_EQ(ort_text([&] { api::init(&old_no_text); }),
            "onnxruntime: onnxruntime  does not provide API version 29; this provider needs onnxruntime >= 1.29");
  // With a valid base, a missing GetEpApi and a GetEpApi that returns null are reported
  // separately.
  fake::table.GetEpApi = nullptr;
  EXPECT_EQ(ort_text([] { api::init(&fake::base); }), "onnxruntime: OrtApi::GetEpApi missing");
  fake::table.GetEpApi = []() noexcept -> const OrtEpApi* { return nullptr; };
  EXPECT_EQ(ort_text([] { api::init(&fake::base); }), "onnxruntime: OrtEpApi unavailable");
}

TEST_F(Api, ALaterCaptureKeepsTheFirstTablesAndLogsAgain) {
  static OrtApi other{};
  other.GetEpApi = []() noexcept -> const OrtEpApi* { return &fake::ep_table; };
  OrtApiBase second{[](uint32_t) noexcept -> const OrtApi* { return &other; }, []() noexcept { return "9.9.9"; }};
  Events ev;
  // A second init with another base leaves api() on the first captured table, yet logs the capture
  // again with the new version text.
  api::init(&second);
  EXPECT_EQ(&api::api(), &fake::table);
  const auto* r = ev.first("api table captured");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->field("onnxruntime")->value, "9.9.9");
}

TEST_F(Api, CheckTurnsAStatusIntoAnErrorAndReleasesIt) {
  // A null status means success and throws nothing.
  EXPECT_NO_THROW(api::check(nullptr, "Graph_GetName"));
  EXPECT_EQ(ort_text([] { api::check(fake::fail(6, "boom"), "Graph_GetParentNode"); }),
            "onnxruntime: Graph_GetParentNode: boom (code 6)");
  // The failed status is released once its text has been read.
  EXPECT_EQ(fake::counters.statuses_released, 1);
  fake::table.GetErrorCode = nullptr;
  fake::table.GetErrorMessage = nullptr;
  // Without the error accessors the message is empty and the code is -1, and the status is still
  // released.
  EXPECT_EQ(ort_text([] { api::check(fake::fail(6, "boom"), "X"); }), "onnxruntime: X:  (code -1)");
  EXPECT_EQ(fake::counters.statuses_released, 2);
}

TEST_F(Api, MissingEntriesNameTheFunction) {
  fake::table.Graph_GetParentNode = nullptr;
  fake::ep_table.CreateEpDevice = nullptr;
  // QV_ORT_FN and QV_ORT_EP_FN throw when the named entry is null, naming both the table and the
  // function.
  EXPECT_EQ(ort_text([] { (void)QV_ORT_FN(Graph_GetParentNode); }),
            "onnxruntime: OrtApi::Graph_GetParentNode is not available");
  EXPECT_EQ(ort_text([] { (void)QV_ORT_EP_FN(CreateEpDevice); }),
            "onnxruntime: OrtEpApi::CreateEpDevice is not available");
}

TEST_F(Api, ErrorKindsBecomeTheirStatusCodes) {
  const struct {
    Error err;
    int code;
  } cases[] = {
      {Error(Error::Kind::Ort, "o"), 11}, {Error::unsupported("u"), 9}, {Error::shape("s"), 2},
      {Error::ggml("g"), 11},             {Error::model("m"), 10},      {Error::internal("i"), 1},
  };
  // Ort and ggml errors share code 11; each conversion also logs at error level with the error
  // text as a field.
  for (const auto& c : cases) {
    Events ev;
    OrtStatus* st = api::to_status(c.err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code) << c.err.text();
    EXPECT_EQ(st->msg, c.err.text());
    delete st;
    const auto* r = ev.first("returning error status to onnxruntime");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, quorvel::logging::Level::Error);
    EXPECT_EQ(r->field("err")->value, c.err.text());
  }
}

TEST_F(Api, TextHandedToOnnxRuntimeHasBlanksForNuls) {
  // NULs in status and log text become blanks; a null logger drops the message, and without
  // CreateStatus status() returns null.
  OrtStatus* st = api::status(2, std::string_view("a\0b\0", 4));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->msg, "a b ");
  delete st;
  OrtLogger logger;
  api::log(&logger, api::WARNING, std::string_view("x\0y", 3));
  ASSERT_EQ(logger.messages.size(), 1u);
  // WARNING reaches the logger as level 2.
  EXPECT_EQ(logger.messages[0], (std::pair<int, std::string>{2, "x y"}));
  api::log(nullptr, api::INFO, "nobody hears this");
  fake::table.CreateStatus = nullptr;
  EXPECT_EQ(api::status(1, "x"), nullptr);
}

TEST_F(Api, StringsFromOnnxRuntimeAreLossyUtf8) {
  // cstr maps null to empty text and replaces each invalid byte; lossy_utf8 keeps embedded NULs.
  EXPECT_EQ(api::cstr(nullptr), "");
  EXPECT_EQ(api::cstr("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(api::cstr("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement character.
  EXPECT_EQ(api::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(api::lossy_utf8(std::string_view("x\0", 2)), std::string("x\0", 2));
}

TEST_F(Api, GuardTurnsEveryFailureIntoAStatus) {
  // A body that returns gives null; a thrown Error keeps its kind's code and text, while any other
  // exception becomes internal code 1 with the name and its what() text, or panic when the thrown
  // value is not a std::exception.
  EXPECT_EQ(api::guard("Compute", [] {}), nullptr);
  const struct {
    std::function<void()> body;
    int code;
    const char* msg;
  } cases[] = {
      {[] { throw Error::shape("bad"); }, 2, "shape: bad"},
      {[] { throw std::runtime_error("index out of range"); }, 1, "internal: Compile panicked: index out of range"},
      {[] { throw 42; }, 1, "internal: Compile panicked: panic"},
  };
  for (const auto& c : cases) {
    OrtStatus* st = api::guard("Compile", c.body);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->msg, c.msg);
    delete st;
  }
}

}  // namespace
