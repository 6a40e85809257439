/*
 * Checks that each Error kind yields its prefixed text, what() string and ort_code number, that
 * text is always prefix(kind) followed by message, and that an Error formats with fmt and survives
 * being thrown, caught as std::exception and copied.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvel::error::Error;

struct KindCase {
  Error error;
  Error::Kind kind;
  std::string text;
  int code;
};

TEST(Error, KindsPrefixesAndCodes) {
  const std::vector<KindCase> cases = {
      {Error(Error::Kind::Ort, "OrtApi::Foo is not available"), Error::Kind::Ort,
       "onnxruntime: OrtApi::Foo is not available", 11},
      {Error::unsupported("tensor element type 4"), Error::Kind::Unsupported, "unsupported: tensor element type 4",
       9},
      {Error::shape("cannot broadcast [2] with [3]"), Error::Kind::Shape, "shape: cannot broadcast [2] with [3]", 2},
      {Error::ggml("no context"), Error::Kind::Ggml, "ggml: no context", 11},
      {Error::model("Add(a): missing input 1"), Error::Kind::Model, "model: Add(a): missing input 1", 10},
      {Error::internal("backend lock poisoned"), Error::Kind::Internal, "internal: backend lock poisoned", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
    EXPECT_EQ(c.error.ort_code(), c.code);
    // Text is built by joining, e.g. "shape: " with "cannot broadcast [2] with [3]".
    EXPECT_EQ(std::string(Error::prefix(c.kind)) + c.error.message(), c.text);
  }
}

TEST(Error, MessageIsCopiedFromAnyTextForm) {
  std::string owned = "owned";
  const Error a = Error::shape(owned);
  // Reassigning the source string afterwards leaves the message unchanged, so Error keeps its own
  // copy.
  owned = "changed";
  EXPECT_EQ(a.message(), "owned");
  EXPECT_EQ(Error::model(std::string_view("view")).text(), "model: view");
  EXPECT_EQ(Error::internal("literal").text(), "internal: literal");
  EXPECT_EQ(Error::unsupported("").text(), "unsupported: ");
}

TEST(Error, FormatsAsItsTextAndSurvivesThrowAndCopy) {
  const Error e = Error::model("Relu(r): shape: bad");
  // Formatting uses the full text, so a nested model message keeps both prefixes.
  EXPECT_EQ(fmt::format("{}: {}", "MatMul(m)", e), "MatMul(m): model: Relu(r): shape: bad");
  try {
    throw Error::ggml("oom");
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "ggml: oom");
    // The cast succeeds only if the thrown Error kept its dynamic type when caught through the
    // base class.
    const auto* err = dynamic_cast<const Error*>(&ex);
    ASSERT_NE(err, nullptr);
    const Error copy = *err;
    EXPECT_EQ(copy.text(), "ggml: oom");
    EXPECT_EQ(copy.ort_code(), 11);
  }
}

}  // namespace
