// Conformance against ONNX's backend node tests: every case runs through ONNX
// Runtime 1.29 with the provider registered and the CPU fallback disabled.
// A case the provider does not claim whole is "not claimed"; every claimed
// case must reproduce the case's expected outputs, except the few listed in
// expected_failures.txt (which must keep failing, so the list stays true;
// random draws are checked for their types and shapes only).
//
// The cases come from tools/make_conformance.py, which converts the test
// data to raw little-endian bytes at build time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ort_compare.h"

namespace {

// The same name registers the library, selects its devices and counts the nodes it took, so all
// three uses must agree.
const std::string kEp = "quorvel";
const std::string kCases = QUORVEL_CONFORMANCE_DIR;
const std::string kExpected = QUORVEL_CONFORMANCE_EXPECTED;

// A tensor, or a sequence of tensors (`items`).
struct Data {
  std::string name;
  int type = 0;  // ONNX element type
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
  // When true, only `name` and `items` are filled; each item is a tensor read from an "item" line.
  bool sequence = false;
  std::vector<Data> items;
};

// A non-empty `skip` makes run() report Skipped without loading the model.
struct Case {
  std::string name, model, skip;
  std::vector<Data> ins, outs;
};

// Reads the whole file; a file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each line of case.txt starts with a kind; "in x 1 2 3 4 x.bin" gives input x of element type 1,
// shape [3,4], bytes from x.bin. Blank lines and unknown kinds match no branch and are ignored.
Case read_case(const std::string& name) {
  Case c;
  c.name = name;
  const std::string dir = kCases + "/" + name;
  std::ifstream f(dir + "/case.txt");
  std::string line;
  // "item" lines join the sequence last opened by "inseq" or "outseq", in c.ins or c.outs as this
  // flag says.
  bool in_items = true;  // whether "item" lines belong to an input sequence
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "model") {
      in >> c.model;
    } else if (kind == "skip") {
      // The rest of the line is kept with its leading space, so any text after "skip" marks the
      // case skipped.
      std::getline(in, c.skip);
    } else if (kind == "in" || kind == "out" || kind == "item") {
      Data d;
      size_t rank = 0;
      in >> d.name >> d.type >> rank;
      d.shape.resize(rank);
      for (int64_t& v : d.shape) in >> v;
      std::string file;
      in >> file;
      d.bytes = read_file(dir + "/" + file);
      if (kind == "item") {
        std::vector<Data>& list = in_items ? c.ins : c.outs;
        // An item before any sequence, or after a plain tensor, makes the case skipped and stops
        // the parsing.
        if (list.empty() || !list.back().sequence) {
          c.skip = "sequence item without a sequence";
          break;
        }
        list.back().items.push_back(std::move(d));
      } else {
        (kind == "in" ? c.ins : c.outs).push_back(std::move(d));
      }
    } else if (kind == "inseq" || kind == "outseq") {
      Data d;
      d.sequence = true;
      in >> d.name;
      in_items = kind == "inseq";
      (in_items ? c.ins : c.outs).push_back(std::move(d));
    }
  }
  // A case.txt that is absent or lacks a model line is skipped with this reason, overriding any
  // earlier one.
  if (c.model.empty()) c.skip = "no case description";
  return c;
}

// case name -> reason
std::map<std::string, std::string> read_expected() {
  // Lines are "name:reason"; the reason keeps everything after the colon, leading space included.
  // A line without a colon gives an empty reason, and a repeated name keeps its last reason.
  std::map<std::string, std::string> out;
  std::ifstream f(kExpected);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    out[name] = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  }
  return out;
}

// Rebiases the half exponent (bias 15) to float (bias 127) by adding 112: 0x3C00 has exponent 15,
// mantissa 0, so it becomes float exponent 127, i.e. 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal
      // Subnormals are mantissa times 2^-24, so 0x0001 gives 2^-24; they cannot be rebiased into
      // float bits the same way.
      float v = std::ldexp(static_cast<float>(man), -24);
      return sign ? -v : v;
    }
  } else if (exp == 31) {
    // Infinity and NaN keep their mantissa in float's top mantissa bits, so a NaN stays a NaN.
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Values as doubles for the floating types.
std::vector<double> as_doubles(int type, const uint8_t* p, size_t n) {
  // Any type other than float or double is read as float16, so callers pass only the types
  // is_float_type accepts; `p` must hold n elements.
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) {
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      float x;
      std::memcpy(&x, p + 4 * k, 4);
      v[k] = x;
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
      std::memcpy(&v[k], p + 8 * k, 8);
    } else {
      uint16_t h;
      std::memcpy(&h, p + 2 * k, 2);
      v[k] = half_to_float(h);
    }
  }
  return v;
}

bool is_float_type(int t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE ||
         t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
}

// "" when `got` matches `want`: same element type and shape; floating values
// within ONNX's backend tolerance (rtol 1e-3, atol 1e-7, NaN equal to NaN),
// everything else bit for bit.
std::string mismatch(const Ort::Value& got, const Data& want) {
  // Type, shape and byte size are checked first, so the reads below stay within both buffers.
  auto info = got.GetTensorTypeAndShapeInfo();
  if (static_cast<int>(info.GetElementType()) != want.type)
    return "element type " + std::to_string(info.GetElementType()) + ", expected " + std::to_string(want.type);
  if (info.GetShape() != want.shape) {
    std::string s = "shape [";
    for (int64_t d : info.GetShape()) s += std::to_string(d) + ",";
    return s + "]";
  }
  const size_t n = info.GetElementCount();
  const size_t bytes = got.GetTensorSizeInBytes();
  if (bytes != want.bytes.size()) return "byte size " + std::to_string(bytes);
  // An empty tensor matches, and returning here keeps bytes / n from dividing by zero.
  if (n == 0) return {};
  const auto* p = static_cast<const uint8_t*>(got.GetTensorRawData());
  // Non-float types compare bytes: one memcmp for the common equal case, then element by element
  // to name the first that differs.
  if (!is_float_type(want.type)) {
    if (std::memcmp(p, want.bytes.data(), bytes) == 0) return {};
    const size_t esize = bytes / n;
    for (size_t k = 0; k < n; ++k)
      if (std::memcmp(p + k * esize, want.bytes.data() + k * esize, esize) != 0)
        return "element " + std::to_string(k) + " differs";
  }
  const std::vector<double> g = as_doubles(want.type, p, n), w = as_doubles(want.type, want.bytes.data(), n);
  for (size_t k = 0; k < n; ++k) {
    // NaN against NaN counts as equal; exact equality also covers matching infinities.
    if (std::isnan(w[k]) && std::isnan(g[k])) continue;
    if (g[k] == w[k]) continue;
    // Example: want 1000, got 1000.9 passes (limit 1e-7 + 1 = 1.0000001); want 0 allows only 1e-7.
    // An infinite expected value passes only by exact equality.
    if (std::isfinite(w[k]) && std::fabs(g[k] - w[k]) <= 1e-7 + 1e-3 * std::fabs(w[k])) continue;
    std::ostringstream s;
    s.precision(9);
    s << "element " << k << ": " << g[k] << ", expected " << w[k];
    return s.str();
  }
  return {};
}

// A copy of an output as Data (tensor or sequence).
Data to_data(const Ort::Value& v) {
  // Copies a result so it can act as the expected side in diff; sequences copy each item
  // recursively, and the name stays empty.
  Data d;
  if (!v.IsTensor()) {
    d.sequence = true;
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < v.GetCount(); ++i) d.items.push_back(to_data(v.GetValue(static_cast<int>(i), alloc)));
    return d;
  }
  auto info = v.GetTensorTypeAndShapeInfo();
  d.type = static_cast<int>(info.GetElementType());
  d.shape = info.GetShape();
  const auto* p = static_cast<const uint8_t*>(v.GetTensorRawData());
  d.bytes.assign(p, p + v.GetTensorSizeInBytes());
  return d;
}

// "" when `got` matches `want`; with `values` false only element types,
// shapes and sequence lengths are compared.
std::string diff(const Ort::Value& got, const Data& want, bool values) {
  // Sequences must have the expected length, then each item is compared recursively; the first
  // differing item is reported with its index.
  if (want.sequence) {
    if (got.IsTensor()) return "a tensor where a sequence was expected";
    if (got.GetCount() != want.items.size()) return "sequence of " + std::to_string(got.GetCount());
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < want.items.size(); ++i) {
      std::string m = diff(got.GetValue(static_cast<int>(i), alloc), want.items[i], values);
      if (!m.empty()) return "item " + std::to_string(i) + ": " + m;
    }
    return {};
  }
  if (!got.IsTensor()) return "not a tensor";
  if (values) return mismatch(got, want);
  auto info = got.GetTensorTypeAndShapeInfo();
  if (static_cast<int>(info.GetElementType()) != want.type || info.GetShape() != want.shape) return "type or shape";
  return {};
}

// kOutcome in the test indexes its names by this enum's value, so both must keep the same order.
enum class Outcome { Skipped, Rejected, NotClaimed, Passed, Failed };

struct Result {
  Outcome outcome;
  std::string detail;
  // Lets a listed "random" case pass on types and shapes alone when its values differ.
  bool same_types_and_shapes = false;  // of the outputs, values aside
};

class Conformance {
 public:
  // One object serves every case, so the library is registered once and unregistered when the test
  // ends.
  Conformance() : env_(ORT_LOGGING_LEVEL_FATAL, "quorvel-conformance") {
    env_.RegisterExecutionProviderLibrary(kEp.c_str(), std::string(QUORVEL_LIB_PATH));
  }
  ~Conformance() { env_.UnregisterExecutionProviderLibrary(kEp.c_str()); }

  Result run(const Case& c) {
    if (!c.skip.empty()) return {Outcome::Skipped, c.skip};
    std::unique_ptr<Ort::Session> q;
    try {
      Ort::SessionOptions so;
      so.AddConfigEntry("session.record_ep_graph_assignment_info", "1");
      // With fallback disabled, a model whose nodes the provider does not all take fails session
      // creation with the message checked below.
      so.AddConfigEntry("session.disable_cpu_ep_fallback", "1");
      so.SetIntraOpNumThreads(1);
      so.AppendExecutionProvider_V2(env_, qvx::devices_of(env_, kEp),
                                    {{"weights", "f32"}, {"device", "cpu"}, {"threads", "1"}});
      q = std::make_unique<Ort::Session>(env_, c.model.c_str(), so);
    } catch (const Ort::Exception& e) {
      // Beyond the fallback message, a model that a plain CPU session cannot load either is ONNX
      // Runtime's rejection; otherwise the provider is at fault.
      const std::string what = e.what();
      if (what.find("fallback to CPU EP has been explicitly disabled") != std::string::npos)
        return {Outcome::NotClaimed, {}};
      if (!cpu_session(c)) return {Outcome::Rejected, what};
      return {Outcome::Failed, "session: " + what};
    }
    if (qvx::assigned_nodes(*q, kEp).empty()) return {Outcome::NotClaimed, "no node left to claim"};
    std::vector<Ort::Value> got;
    try {
      got = run_session(*q, c);
    } catch (const Ort::Exception& e) {
      return {Outcome::Failed, std::string("run: ") + e.what()};
    }
    std::string difference = compare(got, c, true);
    if (difference.empty()) return {Outcome::Passed, {}, true};
    // Computed only after a value mismatch, for the listed random cases.
    const bool same = compare(got, c, false).empty();
    // Where ONNX Runtime's own CPU provider departs from the reference too,
    // agreeing with it is what users expect.
    std::unique_ptr<Ort::Session> cpu = cpu_session(c);
    // The case passes only if the CPU provider also misses the reference and the provider matches
    // the CPU output within the same tolerance; a CPU run that throws leaves the original failure.
    if (cpu) {
      try {
        std::vector<Ort::Value> ref = run_session(*cpu, c);
        if (!compare(ref, c, true).empty() && agree(got, ref)) return {Outcome::Passed, "agrees with the CPU provider", true};
      } catch (const Ort::Exception&) {
      }
    }
    return {Outcome::Failed, difference, same};
  }

 private:
  // A session with ONNX Runtime's default providers; nullptr when the model cannot be loaded.
  std::unique_ptr<Ort::Session> cpu_session(const Case& c) {
    try {
      Ort::SessionOptions so;
      so.SetIntraOpNumThreads(1);
      return std::make_unique<Ort::Session>(env_, c.model.c_str(), so);
    } catch (const Ort::Exception&) {
      return nullptr;
    }
  }

  static std::vector<Ort::Value> run_session(Ort::Session& s, const Case& c) {
    static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors wrap these copies, not the const case bytes; growing `copies` moves the inner
    // vectors without moving their buffers, and all of them live until Run returns.
    std::vector<std::vector<uint8_t>> copies;
    auto tensor = [&](const Data& d) {
      copies.push_back(d.bytes);
      return Ort::Value::CreateTensor(mem, copies.back().data(), copies.back().size(), d.shape.data(), d.shape.size(),
                                      static_cast<ONNXTensorElementDataType>(d.type));
    };
    std::vector<const char*> in_names;
    std::vector<Ort::Value> in_values;
    for (const Data& d : c.ins) {
      // The name pointers point into `c`, which outlives the Run call.
      in_names.push_back(d.name.c_str());
      if (d.sequence) {
        std::vector<Ort::Value> items;
        for (const Data& item : d.items) items.push_back(tensor(item));
        in_values.push_back(Ort::Value::CreateSequence(items));
      } else {
        in_values.push_back(tensor(d));
      }
    }
    std::vector<const char*> out_names;
    for (const Data& d : c.outs) out_names.push_back(d.name.c_str());
    return s.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(), in_values.size(), out_names.data(),
                 out_names.size());
  }

  // Outputs are matched by position to the case's outputs, and are named after them in the
  // message.
  static std::string compare(const std::vector<Ort::Value>& got, const Case& c, bool values) {
    if (got.size() != c.outs.size()) return "output count " + std::to_string(got.size());
    for (size_t k = 0; k < got.size(); ++k) {
      std::string m = diff(got[k], c.outs[k], values);
      if (!m.empty()) return "output " + c.outs[k].name + ": " + m;
    }
    return {};
  }

  static bool agree(const std::vector<Ort::Value>& got, const std::vector<Ort::Value>& ref) {
    if (got.size() != ref.size()) return false;
    for (size_t k = 0; k < got.size(); ++k)
      if (!diff(got[k], to_data(ref[k]), true).empty()) return false;
    return true;
  }

  Ort::Env env_;
};

// One case name per line, blank lines skipped; an absent cases.txt gives no names and fails the
// assertion in the test.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::ifstream f(kCases + "/cases.txt");
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) names.push_back(line);
  return names;
}

TEST(Conformance, BackendNodeTests) {
  const std::vector<std::string> names = case_names();
  ASSERT_FALSE(names.empty()) << "no cases in " << kCases;
  const std::map<std::string, std::string> expected = read_expected();
  // QUORVEL_CONFORMANCE_CASE=substring runs the matching cases only.
  const char* only = std::getenv("QUORVEL_CONFORMANCE_CASE");
  const bool verbose = std::getenv("QUORVEL_CONFORMANCE_VERBOSE") != nullptr;
  Conformance conf;
  size_t total = 0, skipped = 0, rejected = 0, claimed = 0, passed = 0, listed = 0;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // Matching is a plain substring search, so "add" also runs every case whose name contains it.
    if (only != nullptr && name.find(only) == std::string::npos) continue;
    ++total;
    if (verbose) std::printf("case %s\n", name.c_str());
    // Flushing puts the case name out before run(), so a crash inside it still shows which case it
    // was.
    std::fflush(stdout);
    const Result r = conf.run(read_case(name));
    const auto listed_it = expected.find(name);
    seen.insert(name);
    switch (r.outcome) {
      case Outcome::Skipped: ++skipped; break;
      case Outcome::Rejected: ++rejected; break;
      // Not-claimed cases count only toward the total.
      case Outcome::NotClaimed: break;
      case Outcome::Passed:
      case Outcome::Failed: {
        ++claimed;
        const bool pass = r.outcome == Outcome::Passed;
        if (listed_it == expected.end()) {
          if (pass) ++passed;
          else ADD_FAILURE() << name << ": " << r.detail;
        } else if (listed_it->second.rfind(" random", 0) == 0) {
          // Values drawn from a generator: only their types and shapes can
          // be checked, and a chance match of the values proves nothing.
          ++listed;
          EXPECT_TRUE(r.same_types_and_shapes) << name << ": " << r.detail;
        } else {
          ++listed;
          // A listed case that passes fails the test, so that the list stays true.
          if (pass) ADD_FAILURE() << name << " passes but is listed as an expected failure:" << listed_it->second;
        }
        break;
      }
    }
    if (verbose) {
      static const char* const kOutcome[] = {"skipped", "rejected", "not claimed", "passed", "failed"};
      std::printf("  %s%s%s\n", kOutcome[static_cast<int>(r.outcome)], r.detail.empty() ? "" : ": ", r.detail.c_str());
    }
  }
  // Only a full run checks for stale entries, since a filter leaves most listed names unseen.
  if (only == nullptr)
    for (const auto& [name, reason] : expected)
      if (!seen.count(name)) ADD_FAILURE() << "expected failure " << name << " names no case";
  // "claimed" covers passed, listed and unlisted failing cases alike, so it need not equal passed
  // plus listed.
  std::printf("conformance: %zu cases, %zu skipped (inputs the test cannot feed), %zu rejected by ONNX Runtime, "
              "%zu claimed, %zu passed, %zu expected failures\n",
              total, skipped, rejected, claimed, passed, listed);
}

}  // namespace
