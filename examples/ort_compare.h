// Running one model through ONNX Runtime twice, with Quorvel and with ONNX
// Runtime's own CPU provider, and comparing the outputs. Shared by the
// example program and the end-to-end tests; uses ONNX Runtime's public C++
// API only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace qvx {

// A host copy of one tensor: floats (f32), doubles (f64), integers (i64) or
// bytes (bool).
struct Tensor {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<int64_t> shape;
  std::vector<float> f;
  std::vector<double> d;
  std::vector<int64_t> i;
  std::vector<uint8_t> b;

  static Tensor f32(std::vector<int64_t> shape, std::vector<float> v) {
    Tensor t;
    t.shape = std::move(shape);
    t.f = std::move(v);
    return t;
  }
  static Tensor f64(std::vector<int64_t> shape, std::vector<double> v) {
    Tensor t;
    t.type = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    t.shape = std::move(shape);
    t.d = std::move(v);
    return t;
  }
  static Tensor i64(std::vector<int64_t> shape, std::vector<int64_t> v) {
    Tensor t;
    t.type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    t.shape = std::move(shape);
    t.i = std::move(v);
    return t;
  }
  static Tensor boolean(std::vector<int64_t> shape, std::vector<uint8_t> v) {
    Tensor t;
    t.type = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    t.shape = std::move(shape);
    t.b = std::move(v);
    return t;
  }
  // Uniform values in [-1, 1) from a fixed seed.
  static Tensor random(std::vector<int64_t> shape, uint32_t seed) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return f32(std::move(shape), std::move(v));
  }
  size_t numel() const {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
  }
};

using Feeds = std::vector<std::pair<std::string, Tensor>>;

// ONNX Runtime value viewing the tensor's storage (which must outlive it).
inline Ort::Value to_value(Tensor& t) {
  static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  switch (t.type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return Ort::Value::CreateTensor<float>(mem, t.f.data(), t.f.size(), t.shape.data(), t.shape.size());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return Ort::Value::CreateTensor<double>(mem, t.d.data(), t.d.size(), t.shape.data(), t.shape.size());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return Ort::Value::CreateTensor<int64_t>(mem, t.i.data(), t.i.size(), t.shape.data(), t.shape.size());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return Ort::Value::CreateTensor<bool>(mem, reinterpret_cast<bool*>(t.b.data()), t.b.size(), t.shape.data(),
                                            t.shape.size());
    default: throw std::runtime_error("unsupported input type");
  }
}

// An output as floats (f32 values; doubles rounded, integers and booleans
// converted).
inline Tensor from_value(const Ort::Value& v) {
  auto info = v.GetTensorTypeAndShapeInfo();
  Tensor t;
  t.shape = info.GetShape();
  const size_t n = info.GetElementCount();
  t.f.resize(n);
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: std::memcpy(t.f.data(), v.GetTensorData<float>(), n * 4); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      for (size_t k = 0; k < n; ++k) t.f[k] = static_cast<float>(v.GetTensorData<double>()[k]);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      for (size_t k = 0; k < n; ++k) t.f[k] = static_cast<float>(v.GetTensorData<int64_t>()[k]);
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      for (size_t k = 0; k < n; ++k) t.f[k] = v.GetTensorData<bool>()[k] ? 1.0f : 0.0f;
      break;
    default: throw std::runtime_error("unsupported output type");
  }
  return t;
}

inline std::vector<std::string> output_names(Ort::Session& s) {
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t k = 0; k < s.GetOutputCount(); ++k) names.emplace_back(s.GetOutputNameAllocated(k, alloc).get());
  return names;
}

// Runs the session on the feeds and returns every output.
inline std::vector<Tensor> run(Ort::Session& s, Feeds& feeds) {
  std::vector<const char*> in_names;
  std::vector<Ort::Value> in_values;
  for (auto& [name, t] : feeds) {
    in_names.push_back(name.c_str());
    in_values.push_back(to_value(t));
  }
  const std::vector<std::string> outs = output_names(s);
  std::vector<const char*> out_names;
  for (const std::string& n : outs) out_names.push_back(n.c_str());
  std::vector<Ort::Value> results = s.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(),
                                          in_values.size(), out_names.data(), out_names.size());
  std::vector<Tensor> out;
  for (const Ort::Value& v : results) out.push_back(from_value(v));
  return out;
}

// The provider devices of the EP registered as `ep`.
inline std::vector<Ort::ConstEpDevice> devices_of(Ort::Env& env, const std::string& ep) {
  std::vector<Ort::ConstEpDevice> out;
  for (const Ort::ConstEpDevice& d : env.GetEpDevices())
    if (ep == d.EpName()) out.push_back(d);
  return out;
}

// A session with ONNX Runtime's CPU provider alone (`ep` empty) or with the
// registered EP `ep` first, given `options` as its provider options.
inline Ort::Session open(Ort::Env& env, const std::string& model, const std::string& ep = {},
                         const std::unordered_map<std::string, std::string>& options = {}) {
  Ort::SessionOptions so;
  so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
  if (!ep.empty()) {
    std::vector<Ort::ConstEpDevice> devs = devices_of(env, ep);
    if (devs.empty()) throw std::runtime_error("no device of provider " + ep);
    so.AppendExecutionProvider_V2(env, devs, options);
  }
  return Ort::Session(env, model.c_str(), so);
}

// Names of the nodes the session gave to provider `ep`, sorted.
inline std::vector<std::string> assigned_nodes(Ort::Session& s, const std::string& ep) {
  std::vector<std::string> names;
  for (const Ort::ConstEpAssignedSubgraph& g : s.GetEpGraphAssignmentInfo()) {
    if (g.GetEpName() != ep) continue;
    for (const Ort::ConstEpAssignedNode& n : g.GetNodes()) names.push_back(n.GetName());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Largest |a - b| / (atol + rtol * |b|) over the elements; above 1 means
// disagreement. Shapes must match (else infinity).
struct Agreement {
  double max_abs = 0;
  double worst = 0;  // the ratio above
  bool same_shape = true;
};

inline Agreement compare(const Tensor& got, const Tensor& want, double atol, double rtol) {
  Agreement a;
  if (got.shape != want.shape || got.f.size() != want.f.size()) {
    a.same_shape = false;
    a.worst = INFINITY;
    return a;
  }
  for (size_t k = 0; k < got.f.size(); ++k) {
    const double g = got.f[k], w = want.f[k];
    if (std::isnan(g) != std::isnan(w)) {
      a.worst = INFINITY;
      continue;
    }
    if (std::isnan(g)) continue;
    const double d = std::fabs(g - w);
    a.max_abs = std::max(a.max_abs, d);
    a.worst = std::max(a.worst, d / (atol + rtol * std::fabs(w)));
  }
  return a;
}

// Milliseconds per call over `iterations` calls, after one warm-up call.
inline double time_ms(Ort::Session& s, Feeds& feeds, int iterations) {
  run(s, feeds);
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < iterations; ++k) run(s, feeds);
  const auto d = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::milli>(d).count() / std::max(iterations, 1);
}

}  // namespace qvx
