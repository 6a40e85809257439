#include "optable.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ep/provider.h"
#include "error.h"
#include "exec/runtime.h"
#include "host/eval.h"
#include "host/tensor.h"
#include "ir.h"

namespace {

using namespace quorvel;
using error::Error;
using host::tensor::HostTensor;
using optable::Family;
using optable::Op;
using optable::Place;
using optable::Route;

namespace rt = exec::runtime;

const std::vector<std::string_view> NOT_IN_TABLE = {"",      "add",           "ADD",         " Add",
                                                    "Add ",  "MatMulInteger", "DynamicQuantizeLinear",
                                                    "Foo",   "RandomNormal",  "NonZeroX"};

TEST(OpTable, EntriesAreConsistent) {
  for (const Op& op : optable::all()) {
    SCOPED_TRACE(std::string(op.name));
    EXPECT_EQ(optable::find(op.name), &op);
    // The device lowering only takes what the host can run when it declines.
    EXPECT_TRUE(!op.device_capable() || op.host_evaluated());
    // The provider claims exactly what one of the evaluators runs.
    EXPECT_EQ(op.claimed, op.host_evaluated() || op.device_capable() || op.place == Place::Control);
    EXPECT_TRUE(op.place != Place::Control || op.family == Family::None);
    // Routes, host parameters and the layout exemption only concern device
    // operators; the extra device operators are exactly the Extra route.
    if (!op.device_capable()) {
      EXPECT_EQ(op.route, Route::Binary);
      EXPECT_EQ(op.n_params, 0u);
      EXPECT_FALSE(op.layout);
    }
    EXPECT_EQ(op.place == Place::DeviceExtra, op.route == Route::Extra);
    EXPECT_LE(op.n_params, optable::MAX_PARAMS);
    const auto params = op.param_positions();
    for (std::size_t i = 1; i < params.size(); ++i) EXPECT_LT(params[i - 1], params[i]);
  }
  for (std::string_view name : NOT_IN_TABLE) {
    EXPECT_EQ(optable::find(name), nullptr) << name;
    EXPECT_FALSE(optable::claimed(name)) << name;
    EXPECT_FALSE(optable::host_evaluated(name)) << name;
  }
  EXPECT_EQ(optable::find(std::string_view("Add\0", 4)), nullptr);
}

// The host entry reaches, for every host-evaluated entry, a family evaluator
// that knows the operator type (given inputs, it may fail for its own
// reasons but never with its "unknown operator" refusal), and refuses every
// other entry.
TEST(OpTable, HostEvaluatedEntriesHaveAnEvaluator) {
  const HostTensor x = HostTensor::f32({1, 2, 3, 4}, {2, 2});
  const std::vector<const HostTensor*> inputs(5, &x);
  for (const Op& op : optable::all()) {
    const std::string name(op.name);
    const ir::Node node = ir::Node::make(name, "n", {"a", "b", "c", "d", "e"}, {"y"});
    try {
      host::eval::eval(node, inputs);
      EXPECT_TRUE(op.host_evaluated()) << name << " evaluated without a host family";
    } catch (const Error& e) {
      const std::string& m = e.message();
      if (!op.host_evaluated()) {
        EXPECT_EQ(m, "host op " + name);
      } else if (op.family == Family::Random) {
        EXPECT_EQ(m, "random operators require a per-session stream") << name;
      } else if (e.kind() == Error::Kind::Unsupported) {
        for (const std::string& refusal :
             {"host op " + name, "host shape op " + name, "host math op " + name, "host unary " + name,
              "host nn op " + name, name})
          EXPECT_NE(m, refusal) << name << ": its family does not know it";
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": unexpected " << e.what();
    }
  }
}

// The placement, host and claiming answers are the table's.
TEST(OpTable, LookupsAnswerFromTheTable) {
  rt::In dev2{rt::Value::device_of([] {
                rt::DeviceTensor d;
                d.rank = 2;
                d.dims[0] = 2;
                d.dims[1] = 3;
                return d;
              }()),
              "x"};
  for (const Op& op : optable::all()) {
    SCOPED_TRACE(std::string(op.name));
    EXPECT_EQ(rt::device_capable(op.name), op.device_capable());
    EXPECT_EQ(rt::route_of(op.name), op.route);
    EXPECT_EQ(rt::is_control_op(op.name), op.place == Place::Control);
    const auto got = rt::param_indices(op.name);
    const auto want = op.param_positions();
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), std::vector<std::size_t>(want.begin(), want.end()));
    EXPECT_EQ(host::eval::supported(op.name), op.host_evaluated());
    EXPECT_EQ(ep::provider::op_supported(op.name, ""), op.claimed);
    EXPECT_EQ(ep::provider::op_supported(op.name, "ai.onnx"), op.claimed);
    EXPECT_FALSE(ep::provider::op_supported(op.name, "com.example"));
    // With one rank-2 device input only the placement class decides.
    const ir::Node node = ir::Node::make(op.name, "n", {"x"}, {"y"});
    EXPECT_EQ(rt::Run::forced_host(node, {dev2}), !op.device_capable());
  }
  for (std::string_view name : NOT_IN_TABLE) {
    EXPECT_FALSE(rt::device_capable(name)) << name;
    EXPECT_EQ(rt::route_of(name), Route::Binary) << name;
    EXPECT_TRUE(rt::param_indices(name).empty()) << name;
    EXPECT_FALSE(host::eval::supported(name)) << name;
    EXPECT_FALSE(ep::provider::op_supported(name, "")) << name;
  }
}

}  // namespace
