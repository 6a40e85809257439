// A small stand-in for ONNX Runtime's C API: the opaque objects as plain
// structs the tests build, and table entries that read them. One fake table
// per test program; `fake::install()` (re)fills it, and tests empty single
// entries to see the missing-function errors.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include "ort/api.h"

// Each fake object is a plain struct; the getters in install read its fields directly, so a test
// stages what ONNX Runtime would report by filling fields.
struct OrtStatus {
  int code = 0;
  std::string msg;
};
struct OrtTensorTypeAndShapeInfo {
  // GetTensorElementType casts elem straight to ONNXTensorElementDataType, so a test can store any
  // number a case needs.
  int elem = 1;
  std::vector<int64_t> dims;
  bool has_shape = true;  // false: no shape information (and no dims)
};
struct OrtTypeInfo {
  int kind = 1;  // ONNXType: 1 tensor, 2 sequence, 3 map, 6 optional
  OrtTensorTypeAndShapeInfo tensor;
};
struct OrtValue {
  OrtTensorTypeAndShapeInfo info;
  // Raw element bytes; GetTensorMutableData hands out a pointer into this vector, or nullptr while
  // it is empty.
  std::vector<uint8_t> data;
};
struct OrtValueInfo {
  std::string name;
  OrtTypeInfo type;
  // ValueInfo_IsConstantInitializer reads constant and ValueInfo_GetInitializerValue returns init,
  // so a value info can carry a value while reporting it as not constant.
  bool constant = true;
  OrtValue* init = nullptr;
  // Builder::node sets this for each of a node's outputs; ValueInfo_GetValueProducer always
  // reports output index 0.
  const OrtNode* producer = nullptr;
};
struct OrtOpAttr {
  std::string name;
  // type is cast to OrtOpAttrType; ReadOpAttr copies out payload, and only
  // OpAttr_GetTensorAttributeAsOrtValue uses tensor.
  int type = 1;
  std::vector<uint8_t> payload;
  OrtValue* tensor = nullptr;
};
struct OrtNode {
  std::string name, op, domain;
  // Returned by Node_GetSinceVersion; stays 17 unless a test changes it.
  int since = 17;
  std::vector<const OrtValueInfo*> inputs, outputs, implicit;
  std::vector<const OrtOpAttr*> attrs;
  // Pairs of attribute name and nested graph, which Node_GetSubgraphs hands out together.
  std::vector<std::pair<std::string, const OrtGraph*>> subgraphs;
};
struct OrtGraph {
  std::string name;
  std::vector<const OrtValueInfo*> inputs, outputs, inits;
  std::vector<const OrtNode*> nodes;
  // Returned by Graph_GetParentNode; nullptr for a top-level graph.
  const OrtNode* parent = nullptr;
};
struct OrtKernelContext {
  // KernelContext_GetInput indexes inputs without a bounds check. KernelContext_GetOutput grows
  // outputs on demand and stores what it creates there. output_count is only what
  // KernelContext_GetOutputCount reports.
  std::vector<const OrtValue*> inputs;
  std::vector<std::unique_ptr<OrtValue>> outputs;
  size_t output_count = 0;
};
struct OrtLogger {
  // Each Logger_LogMessage call appends its severity and text here.
  std::vector<std::pair<int, std::string>> messages;
};
struct OrtSessionOptions {
  std::map<std::string, std::string> entries;  // raw bytes, NULs allowed
};
struct OrtHardwareDevice {
  int type = 0;
  std::string vendor;
};
struct OrtKeyValuePairs {
  std::map<std::string, std::string> kv;
  // GetKeyValuePairs rebuilds these on every call from kv's strings, so arrays it handed out
  // earlier hold only until the next call or a change to kv.
  std::vector<const char*> keys, values;  // GetKeyValuePairs' arrays
};
struct OrtEpDevice {
  const OrtHardwareDevice* hw = nullptr;
  std::map<std::string, std::string> meta;
};
struct OrtEpGraphSupportInfo {
  // One entry per successful EpGraphSupportInfo_AddNodesToFuse call, holding the node pointers it
  // was given.
  std::vector<std::vector<const OrtNode*>> calls;
  const char* fail = nullptr;  // makes AddNodesToFuse fail with this text
};

namespace fake {

// Counters the tests look at.
struct Counters {
  // The matching table entries bump these counters; the fixture zeroes them all in SetUp.
  int statuses_released = 0;
  int infos_released = 0;
  int values_released = 0;
  int kv_released = 0;
  int get_initializers = 0;
  int get_nodes = 0;
  int get_dimensions = 0;
  int mutable_data = 0;
  int read_attr = 0;
};
// Being inline variables, these have one instance per program across every translation unit that
// includes the header.
inline Counters counters;

// Both tables start zeroed until install fills them; GetEpApi hands out ep_table.
inline OrtApi table{};
inline OrtEpApi ep_table{};
// Owns every device CreateEpDevice makes; install does not clear it, so devices outlive the test
// that made them.
inline std::vector<std::unique_ptr<OrtEpDevice>> devices_made;

// Builds a heap status that the caller gives back through ReleaseStatus, where it is counted.
inline OrtStatus* fail(int code, std::string msg) { return new OrtStatus{code, std::move(msg)}; }

inline void fill_dims(const OrtTensorTypeAndShapeInfo* info, int64_t* out, size_t n) {
  // Copies at most min(n, dims.size()) entries and never fails; a short buffer just receives a
  // prefix.
  for (size_t k = 0; k < n && k < info->dims.size(); ++k) out[k] = info->dims[k];
}

template <typename T>
OrtStatus* fill(const std::vector<T>& from, T* out, size_t n) {
  // Follows the count-then-fill pattern: a buffer smaller than the list fails with code 2, and a
  // larger one has only its first from.size() slots written.
  if (n < from.size()) return fail(2, "array too small");
  for (size_t k = 0; k < from.size(); ++k) out[k] = from[k];
  return nullptr;
}

inline void install() {
  OrtApi& a = table;
  // Resetting to an empty table first leaves null any entry not assigned below, and undoes entries
  // a test replaced or emptied.
  a = OrtApi{};
  a.CreateStatus = [](OrtErrorCode code, const char* msg) noexcept -> OrtStatus* {
    return new OrtStatus{static_cast<int>(code), msg};
  };
  a.GetErrorCode = [](const OrtStatus* s) noexcept { return static_cast<OrtErrorCode>(s->code); };
  a.GetErrorMessage = [](const OrtStatus* s) noexcept { return s->msg.c_str(); };
  a.ReleaseStatus = [](OrtStatus* s) {
    ++counters.statuses_released;
    delete s;
  };
  a.GetEpApi = []() noexcept -> const OrtEpApi* { return &ep_table; };
  a.Logger_LogMessage = [](const OrtLogger* l, OrtLoggingLevel sev, const char* msg, const char* file, int line,
                           const char* func) noexcept -> OrtStatus* {
    std::string text(msg);
    // Any other call site turns the text into "BAD CALL SITE", so a test that compares logged text
    // also checks the file, line and function arguments.
    if (std::string(file) != "quorvel" || line != 0 || std::string(func) != "ep") text = "BAD CALL SITE";
    // The logger is const in the signature; the cast lets the fake record into it.
    const_cast<OrtLogger*>(l)->messages.emplace_back(static_cast<int>(sev), text);
    return nullptr;
  };

  // tensors
  a.GetTensorTypeAndShape = [](const OrtValue* v, OrtTensorTypeAndShapeInfo** out) noexcept -> OrtStatus* {
    *out = new OrtTensorTypeAndShapeInfo(v->info);
    return nullptr;
  };
  // GetTensorTypeAndShape returns a fresh copy of the value's info, which must come back here;
  // infos_released counts these returns.
  a.ReleaseTensorTypeAndShapeInfo = [](OrtTensorTypeAndShapeInfo* i) {
    ++counters.infos_released;
    delete i;
  };
  // Gives back the copies made by OpAttr_GetTensorAttributeAsOrtValue; values_released counts
  // them.
  a.ReleaseValue = [](OrtValue* v) {
    ++counters.values_released;
    delete v;
  };
  a.GetTensorElementType = [](const OrtTensorTypeAndShapeInfo* i, ONNXTensorElementDataType* out) noexcept
      -> OrtStatus* {
    *out = static_cast<ONNXTensorElementDataType>(i->elem);
    return nullptr;
  };
  // With has_shape false, GetDimensionsCount still reports dims.size(), so tests also leave dims
  // empty.
  a.TensorTypeAndShape_HasShape = [](const OrtTensorTypeAndShapeInfo* i) noexcept -> bool { return i->has_shape; };
  a.GetDimensionsCount = [](const OrtTensorTypeAndShapeInfo* i, size_t* out) noexcept -> OrtStatus* {
    *out = i->dims.size();
    return nullptr;
  };
  a.GetDimensions = [](const OrtTensorTypeAndShapeInfo* i, int64_t* out, size_t n) noexcept -> OrtStatus* {
    // Counted so that a test can show dimensions were never requested, as for a rank-0 shape.
    ++counters.get_dimensions;
    fill_dims(i, out, n);
    return nullptr;
  };
  a.GetTensorMutableData = [](OrtValue* v, void** out) noexcept -> OrtStatus* {
    ++counters.mutable_data;
    *out = v->data.empty() ? nullptr : v->data.data();
    return nullptr;
  };

  // value infos and types
  a.GetValueInfoName = [](const OrtValueInfo* v, const char** out) noexcept -> OrtStatus* {
    *out = v->name.c_str();
    return nullptr;
  };
  a.GetValueInfoTypeInfo = [](const OrtValueInfo* v, const OrtTypeInfo** out) noexcept -> OrtStatus* {
    *out = &v->type;
    return nullptr;
  };
  // For any kind other than 1, this succeeds with a nullptr result instead of failing.
  a.CastTypeInfoToTensorInfo = [](const OrtTypeInfo* t, const OrtTensorTypeAndShapeInfo** out) noexcept
      -> OrtStatus* {
    *out = t->kind == 1 ? &t->tensor : nullptr;
    return nullptr;
  };
  a.GetOnnxTypeFromTypeInfo = [](const OrtTypeInfo* t, ONNXType* out) noexcept -> OrtStatus* {
    *out = static_cast<ONNXType>(t->kind);
    return nullptr;
  };
  a.ValueInfo_IsConstantInitializer = [](const OrtValueInfo* v, bool* out) noexcept -> OrtStatus* {
    *out = v->constant;
    return nullptr;
  };
  a.ValueInfo_GetInitializerValue = [](const OrtValueInfo* v, const OrtValue** out) noexcept -> OrtStatus* {
    *out = v->init;
    return nullptr;
  };
  a.ValueInfo_GetValueProducer = [](const OrtValueInfo* v, const OrtNode** out, size_t* idx) noexcept -> OrtStatus* {
    *out = v->producer;
    // idx may be null; when given, it is always set to 0.
    if (idx) *idx = 0;
    return nullptr;
  };

  // graphs
  a.Graph_GetName = [](const OrtGraph* g, const char** out) noexcept -> OrtStatus* {
    *out = g->name.empty() ? nullptr : g->name.c_str();
    // An empty graph name comes back as nullptr. Node_GetName, Node_GetOperatorType and
    // Node_GetDomain do the same, while value info and attribute names come back as empty strings.
    return nullptr;
  };
  a.Graph_GetNumInputs = [](const OrtGraph* g, size_t* n) noexcept -> OrtStatus* {
    *n = g->inputs.size();
    return nullptr;
  };
  a.Graph_GetInputs = [](const OrtGraph* g, const OrtValueInfo** out, size_t n) noexcept {
    return fill(g->inputs, out, n);
  };
  a.Graph_GetNumOutputs = [](const OrtGraph* g, size_t* n) noexcept -> OrtStatus* {
    *n = g->outputs.size();
    return nullptr;
  };
  a.Graph_GetOutputs = [](const OrtGraph* g, const OrtValueInfo** out, size_t n) noexcept {
    return fill(g->outputs, out, n);
  };
  a.Graph_GetNumInitializers = [](const OrtGraph* g, size_t* n) noexcept -> OrtStatus* {
    *n = g->inits.size();
    return nullptr;
  };
  a.Graph_GetInitializers = [](const OrtGraph* g, const OrtValueInfo** out, size_t n) noexcept {
    // Counted so that a test can see the initializer array was never requested; get_nodes does the
    // same for nodes.
    ++counters.get_initializers;
    return fill(g->inits, out, n);
  };
  a.Graph_GetNumNodes = [](const OrtGraph* g, size_t* n) noexcept -> OrtStatus* {
    *n = g->nodes.size();
    return nullptr;
  };
  a.Graph_GetNodes = [](const OrtGraph* g, const OrtNode** out, size_t n) noexcept {
    ++counters.get_nodes;
    return fill(g->nodes, out, n);
  };
  a.Graph_GetParentNode = [](const OrtGraph* g, const OrtNode** out) noexcept -> OrtStatus* {
    *out = g->parent;
    return nullptr;
  };

  // nodes
  a.Node_GetName = [](const OrtNode* n, const char** out) noexcept -> OrtStatus* {
    *out = n->name.empty() ? nullptr : n->name.c_str();
    return nullptr;
  };
  a.Node_GetOperatorType = [](const OrtNode* n, const char** out) noexcept -> OrtStatus* {
    *out = n->op.empty() ? nullptr : n->op.c_str();
    return nullptr;
  };
  a.Node_GetDomain = [](const OrtNode* n, const char** out) noexcept -> OrtStatus* {
    *out = n->domain.empty() ? nullptr : n->domain.c_str();
    return nullptr;
  };
  a.Node_GetSinceVersion = [](const OrtNode* n, int* out) noexcept -> OrtStatus* {
    *out = n->since;
    return nullptr;
  };
  a.Node_GetNumInputs = [](const OrtNode* n, size_t* c) noexcept -> OrtStatus* {
    *c = n->inputs.size();
    return nullptr;
  };
  a.Node_GetInputs = [](const OrtNode* n, const OrtValueInfo** out, size_t c) noexcept {
    return fill(n->inputs, out, c);
  };
  a.Node_GetNumOutputs = [](const OrtNode* n, size_t* c) noexcept -> OrtStatus* {
    *c = n->outputs.size();
    return nullptr;
  };
  a.Node_GetOutputs = [](const OrtNode* n, const OrtValueInfo** out, size_t c) noexcept {
    return fill(n->outputs, out, c);
  };
  a.Node_GetNumImplicitInputs = [](const OrtNode* n, size_t* c) noexcept -> OrtStatus* {
    *c = n->implicit.size();
    return nullptr;
  };
  a.Node_GetImplicitInputs = [](const OrtNode* n, const OrtValueInfo** out, size_t c) noexcept {
    return fill(n->implicit, out, c);
  };
  a.Node_GetNumAttributes = [](const OrtNode* n, size_t* c) noexcept -> OrtStatus* {
    *c = n->attrs.size();
    return nullptr;
  };
  a.Node_GetAttributes = [](const OrtNode* n, const OrtOpAttr** out, size_t c) noexcept {
    return fill(n->attrs, out, c);
  };
  a.Node_GetNumSubgraphs = [](const OrtNode* n, size_t* c) noexcept -> OrtStatus* {
    *c = n->subgraphs.size();
    return nullptr;
  };
  a.Node_GetSubgraphs = [](const OrtNode* n, const OrtGraph** out, size_t c, const char** names) noexcept
      -> OrtStatus* {
    // Same size rule as fill; names may be null, and then only the graph pointers are written.
    if (c < n->subgraphs.size()) return fail(2, "array too small");
    for (size_t k = 0; k < n->subgraphs.size(); ++k) {
      out[k] = n->subgraphs[k].second;
      if (names) names[k] = n->subgraphs[k].first.c_str();
    }
    return nullptr;
  };

  // attributes
  a.OpAttr_GetName = [](const OrtOpAttr* at, const char** out) noexcept -> OrtStatus* {
    *out = at->name.c_str();
    return nullptr;
  };
  a.OpAttr_GetType = [](const OrtOpAttr* at, OrtOpAttrType* out) noexcept -> OrtStatus* {
    *out = static_cast<OrtOpAttrType>(at->type);
    return nullptr;
  };
  // The requested type argument is ignored; bytes are copied as stored.
  a.ReadOpAttr = [](const OrtOpAttr* at, OrtOpAttrType, void* data, size_t len, size_t* out) noexcept -> OrtStatus* {
    ++counters.read_attr;
    *out = at->payload.size();
    // *out is set to the payload size before this check, so a call with data null serves as the
    // size query and still returns a failing status the caller must release. For example, a
    // 16-byte payload read into an 8-byte buffer reports 16 and fails.
    if (data == nullptr || len < at->payload.size()) return fail(2, "buffer too small");
    // memcpy is skipped for an empty payload, whose data() may be null.
    if (!at->payload.empty()) std::memcpy(data, at->payload.data(), at->payload.size());
    return nullptr;
  };
  a.OpAttr_GetTensorAttributeAsOrtValue = [](const OrtOpAttr* at, OrtValue** out) noexcept -> OrtStatus* {
    *out = at->tensor ? new OrtValue(*at->tensor) : nullptr;
    return nullptr;
  };

  // kernel context
  a.KernelContext_GetInputCount = [](const OrtKernelContext* c, size_t* n) noexcept -> OrtStatus* {
    *n = c->inputs.size();
    return nullptr;
  };
  a.KernelContext_GetInput = [](const OrtKernelContext* c, size_t i, const OrtValue** out) noexcept -> OrtStatus* {
    *out = c->inputs[i];
    return nullptr;
  };
  a.KernelContext_GetOutputCount = [](const OrtKernelContext* c, size_t* n) noexcept -> OrtStatus* {
    *n = c->output_count;
    return nullptr;
  };
  a.KernelContext_GetOutput = [](OrtKernelContext* c, size_t i, const int64_t* dims, size_t rank,
                                 OrtValue** out) noexcept -> OrtStatus* {
    // Asking for index 2 on an empty context grows outputs to three slots; asking again for the
    // same index frees and replaces the earlier value.
    if (c->outputs.size() <= i) c->outputs.resize(i + 1);
    auto v = std::make_unique<OrtValue>();
    v->info.dims.assign(dims, dims + rank);
    size_t n = 1;
    // The element count is the product of dims, and 1 for rank 0. For example, dims {2, 3} give 6
    // elements and 48 bytes of 0xAB.
    for (size_t k = 0; k < rank; ++k) n *= static_cast<size_t>(dims[k]);
    v->data.assign(n * 8, 0xAB);  // room for the widest type; 0xAB marks unwritten bytes
    *out = v.get();
    c->outputs[i] = std::move(v);
    return nullptr;
  };

  // session options
  a.HasSessionConfigEntry = [](const OrtSessionOptions* s, const char* key, int* out) noexcept -> OrtStatus* {
    *out = s->entries.count(key) ? 1 : 0;
    return nullptr;
  };
  a.GetSessionConfigEntry = [](const OrtSessionOptions* s, const char* key, char* buf, size_t* size) noexcept
      -> OrtStatus* {
    // The key must be present, since the lookup uses map::at.
    const std::string& v = s->entries.at(key);
    const size_t need = v.size() + 1;
    // Size protocol: with buf null, *size gets the needed length including the terminating NUL and
    // the call succeeds. A short buffer also gets the needed length, but the call fails. For
    // example, value "ab" needs 3.
    if (buf == nullptr || *size < need) {
      *size = need;
      return buf == nullptr ? nullptr : fail(2, "small");
    }
    std::memcpy(buf, v.data(), v.size());
    buf[v.size()] = '\0';
    *size = need;
    return nullptr;
  };

  a.GetSessionOptionsConfigEntries = [](const OrtSessionOptions* s, OrtKeyValuePairs** out) noexcept -> OrtStatus* {
    *out = new OrtKeyValuePairs();
    // Each value is assigned through c_str(), so a value holding NUL bytes is cut at its first NUL
    // in the returned pairs.
    for (const auto& [k, v] : s->entries) (*out)->kv[k] = v.c_str();
    return nullptr;
  };
  a.GetKeyValuePairs = [](const OrtKeyValuePairs* kv, const char* const** keys, const char* const** values,
                          size_t* n) noexcept {
    // The arrays are cached on the pairs object itself, hence the const_cast.
    auto* m = const_cast<OrtKeyValuePairs*>(kv);
    m->keys.clear();
    m->values.clear();
    // kv is a std::map, so keys come out in sorted order.
    for (const auto& [k, v] : m->kv) {
      m->keys.push_back(k.c_str());
      m->values.push_back(v.c_str());
    }
    *keys = m->keys.data();
    *values = m->values.data();
    *n = m->keys.size();
  };

  // devices
  a.HardwareDevice_Type = [](const OrtHardwareDevice* d) noexcept { return static_cast<OrtHardwareDeviceType>(d->type); };
  a.HardwareDevice_Vendor = [](const OrtHardwareDevice* d) noexcept { return d->vendor.c_str(); };
  a.CreateKeyValuePairs = [](OrtKeyValuePairs** out) noexcept { *out = new OrtKeyValuePairs(); };
  // Adding an existing key replaces its value.
  a.AddKeyValuePair = [](OrtKeyValuePairs* kv, const char* k, const char* v) noexcept { kv->kv[k] = v; };
  // kv_released counts every pairs object given back, including those from
  // GetSessionOptionsConfigEntries.
  a.ReleaseKeyValuePairs = [](OrtKeyValuePairs* kv) noexcept {
    ++counters.kv_released;
    delete kv;
  };

  OrtEpApi& e = ep_table;
  // Same reset as the main table: any entry not assigned below stays null.
  e = OrtEpApi{};
  e.CreateEpDevice = [](OrtEpFactory*, const OrtHardwareDevice* hw, const OrtKeyValuePairs* meta,
                        const OrtKeyValuePairs*, OrtEpDevice** out) noexcept -> OrtStatus* {
    // A hardware device whose vendor is "broken" makes the call fail with code 1, so tests can
    // exercise a refused device.
    if (hw->vendor == "broken") return fail(1, "device refused");
    auto d = std::make_unique<OrtEpDevice>();
    d->hw = hw;
    // meta may be null, and then the device has no metadata.
    if (meta) d->meta = meta->kv;
    *out = d.get();
    devices_made.push_back(std::move(d));
    return nullptr;
  };
  e.EpGraphSupportInfo_AddNodesToFuse = [](OrtEpGraphSupportInfo* info, const OrtNode* const* nodes, size_t n,
                                           const OrtNodeFusionOptions* opts) noexcept -> OrtStatus* {
    // A preset fail text takes precedence over the options check.
    if (info->fail) return fail(1, info->fail);
    // The options must be present, name supported version 29 and ask to drop constant
    // initializers; anything else fails, so tests see which options the caller passed.
    if (opts == nullptr || opts->ort_version_supported != 29 || !opts->drop_constant_initializers)
      return fail(1, "bad fusion options");
    // Records the n nodes as one call.
    info->calls.emplace_back(nodes, nodes + n);
    return nullptr;
  };
}

inline const char* version_text = "1.29.0";

// GetApi hands out the table only for the number 29 and returns nullptr for any other; the second
// entry returns version_text.
inline const OrtApiBase base = {
    [](uint32_t version) noexcept -> const OrtApi* { return version == 29 ? &table : nullptr; },
    []() noexcept { return version_text; },
};

// Fills the fake tables and captures them (once per process).
inline void capture() {
  install();
  // Hands the base to the code under test, which takes its function tables from it.
  quorvel::ort::api::init(&base);
}

// A fixture on the fake API: each case starts from freshly captured tables
// and zero counters, and the tables are filled again after it.
class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing before zeroing keeps any calls made during capture out of the counters each test
    // checks.
    capture();
    counters = {};
  }
  // Refilling after each case restores any entry the case emptied or replaced, so the next case
  // starts from full tables.
  void TearDown() override { install(); }
};

// ---- builders ----

inline std::vector<uint8_t> bytes_of_floats(const std::vector<float>& v) {
  // Four bytes per float in host byte order.
  std::vector<uint8_t> b(v.size() * 4);
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Always element type 1. The data length follows v, not dims, so a test can build a tensor whose
// bytes and shape disagree.
inline OrtValue tensor_f32(std::vector<int64_t> dims, const std::vector<float>& v) {
  OrtValue t;
  t.info.elem = 1;
  t.info.dims = std::move(dims);
  t.data = bytes_of_floats(v);
  return t;
}

// Leaves constant true, and leaves init and producer null.
inline OrtValueInfo tensor_info(std::string name, int elem, std::vector<int64_t> dims) {
  OrtValueInfo v;
  v.name = std::move(name);
  v.type.kind = 1;
  v.type.tensor.elem = elem;
  v.type.tensor.dims = std::move(dims);
  return v;
}

// Owns fake objects with stable addresses for one test.
struct Builder {
  // Appending to a deque keeps earlier elements at the same address, which the raw pointers
  // between fake objects depend on.
  std::deque<OrtValueInfo> infos;
  std::deque<OrtNode> nodes;
  std::deque<OrtGraph> graphs;
  std::deque<OrtOpAttr> attrs;
  std::deque<OrtValue> values;

  OrtValueInfo* info(std::string name, int elem = 1, std::vector<int64_t> dims = {2}) {
    return &infos.emplace_back(tensor_info(std::move(name), elem, std::move(dims)));
  }
  // A node; its outputs name it as their producer.
  OrtNode& node(std::string op, std::string name, std::vector<OrtValueInfo*> in, std::vector<OrtValueInfo*> out,
                std::string domain = "") {
    OrtNode& n = nodes.emplace_back();
    n.op = std::move(op);
    n.name = std::move(name);
    n.domain = std::move(domain);
    for (OrtValueInfo* v : in) n.inputs.push_back(v);
    for (OrtValueInfo* v : out) {
      // A null output is kept as an empty slot and gets no producer.
      if (v) v->producer = &n;
      n.outputs.push_back(v);
    }
    return n;
  }
  OrtGraph& graph(std::vector<const OrtNode*> ns, std::vector<const OrtValueInfo*> in = {},
                  std::vector<const OrtValueInfo*> out = {}) {
    // Name, initializers and parent are left for the test to set.
    OrtGraph& g = graphs.emplace_back();
    g.nodes = std::move(ns);
    g.inputs = std::move(in);
    g.outputs = std::move(out);
    return g;
  }
};

}  // namespace fake
