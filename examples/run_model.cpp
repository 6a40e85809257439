// Runs a model through ONNX Runtime with Quorvel and with ONNX Runtime's own
// CPU provider, and prints how far the outputs agree and how long a call
// takes with each.
//
//   quorvel_example [MODEL.onnx [ITERATIONS]]
//
// The model's float inputs get uniform random values in [-1, 1); symbolic
// dimensions are set to 4. QUORVEL_LIBRARY overrides the provider library.
// The outputs may differ as far as the precision of Quorvel's weights
// (QUORVEL_WEIGHTS) allows.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "ort_compare.h"

#ifndef QUORVEL_LIB_PATH
#define QUORVEL_LIB_PATH "libquorvel.so"
#endif
#ifndef QUORVEL_EXAMPLE_MODEL
#define QUORVEL_EXAMPLE_MODEL "mlp.onnx"
#endif

namespace {

// Random feeds for every input of the session; only float inputs.
qvx::Feeds random_feeds(Ort::Session& s) {
  qvx::Feeds feeds;
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t k = 0; k < s.GetInputCount(); ++k) {
    const std::string name = s.GetInputNameAllocated(k, alloc).get();
    const Ort::TypeInfo type = s.GetInputTypeInfo(k);
    auto info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error("input " + name + " is not a float tensor");
    std::vector<int64_t> shape = info.GetShape();
    for (int64_t& d : shape)
      if (d < 0) d = 4;
    feeds.emplace_back(name, qvx::Tensor::random(shape, static_cast<uint32_t>(42 + k)));
  }
  return feeds;
}

// How far Quorvel's outputs may be from ONNX Runtime's, for one weights
// precision: within atol + rtol x |cpu| element by element, or, where
// `of_largest` is set, within atol x the largest |cpu| of the output.
struct Tolerance {
  const char* weights;
  double atol, rtol;
  bool of_largest = false;
};

// The weights precisions, each with the values of QUORVEL_WEIGHTS the
// provider reads as it (blanks around them and the letters' case do not
// matter), and its tolerance. The provider takes any other value as f16,
// the first row.
struct Precision {
  std::vector<std::string_view> spellings;
  Tolerance tolerance;
};
const Precision PRECISIONS[] = {
    // About three significant digits.
    {{"", "f16", "fp16", "half"}, {"f16", 2e-2, 2e-2}},
    {{"f32", "fp32", "float"}, {"f32", 2e-2, 2e-2}},
    // 8 bits a value, in blocks of 32 that share a scale, so the error
    // follows the block's largest value rather than each value.
    {{"q8", "q8_0", "int8"}, {"q8_0", 3e-2, 0, true}},
};

Tolerance tolerance() {
  const char* env = std::getenv("QUORVEL_WEIGHTS");
  std::string v = env != nullptr ? env : "";
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.back())) v.pop_back();
  std::size_t start = 0;
  while (start < v.size() && blank(v[start])) ++start;
  v.erase(0, start);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Precision& p : PRECISIONS)
    if (std::find(p.spellings.begin(), p.spellings.end(), v) != p.spellings.end()) return p.tolerance;
  return PRECISIONS[0].tolerance;
}

// A value in printf's %.3g form.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: quorvel_example [MODEL.onnx [ITERATIONS]]\n");
    return 1;
  }
  const std::string model = argc > 1 ? argv[1] : QUORVEL_EXAMPLE_MODEL;
  int iterations = 20;
  if (argc > 2) {
    const std::optional<int> n = qvx::cli::whole_number(argv[2], 1);
    if (!n) {
      std::fprintf(stderr, "quorvel_example: ITERATIONS must be a positive whole number, not \"%s\"\n", argv[2]);
      return 1;
    }
    iterations = *n;
  }
  const char* lib_env = std::getenv("QUORVEL_LIBRARY");
  const std::string lib = lib_env != nullptr && *lib_env ? lib_env : QUORVEL_LIB_PATH;
  const std::string ep = "quorvel";
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-example");
    env.RegisterExecutionProviderLibrary(ep.c_str(), lib);
    const auto devices = qvx::devices_of(env, ep);
    std::printf("onnxruntime %s lists %zu %s device(s) from %s\n", Ort::GetVersionString().c_str(), devices.size(),
                ep.c_str(), lib.c_str());
    if (devices.empty()) return 1;

    Ort::Session quorvel = qvx::open(env, model, ep);
    Ort::Session cpu = qvx::open(env, model);
    std::printf("model %s: %zu node(s) run by %s\n", model.c_str(), qvx::assigned_nodes(quorvel, ep).size(),
                ep.c_str());

    qvx::Feeds feeds = random_feeds(quorvel);
    const std::vector<qvx::Tensor> got = qvx::run(quorvel, feeds);
    const std::vector<qvx::Tensor> want = qvx::run(cpu, feeds);
    const std::vector<std::string> names = qvx::output_names(quorvel);
    const Tolerance tol = tolerance();
    bool all_agree = true;
    for (size_t k = 0; k < got.size() && k < want.size(); ++k) {
      double largest = 0;
      for (const float w : want[k].f) largest = std::max(largest, static_cast<double>(std::fabs(w)));
      const double atol = tol.of_largest ? tol.atol * largest : tol.atol;
      const qvx::Agreement a = qvx::compare(got[k], want[k], atol, tol.rtol);
      const bool agree = a.same_shape && a.worst <= 1.0;
      all_agree = all_agree && agree;
      const std::string bound = tol.of_largest
                                    ? fmt(tol.atol) + " of the largest |cpu| (" + fmt(largest) + ")"
                                    : "atol " + fmt(tol.atol) + " rtol " + fmt(tol.rtol);
      std::printf("output %s %s: max |quorvel - cpu| = %.3g (%s, %s weights: %s)\n", names[k].c_str(),
                  shape_text(got[k].shape).c_str(), a.max_abs, agree ? "agrees" : "DISAGREES", tol.weights,
                  bound.c_str());
    }
    const double t_q = qvx::time_ms(quorvel, feeds, iterations);
    const double t_c = qvx::time_ms(cpu, feeds, iterations);
    std::printf("time per run over %d runs: quorvel %.3f ms, onnxruntime cpu %.3f ms\n", iterations, t_q, t_c);
    return all_agree ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel_example: %s\n", e.what());
    return 1;
  }
}
