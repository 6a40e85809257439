/*
 * Builds a constant operator table at compile time and answers lookups by operator type. Each
 * entry is written as a Make value: a named constructor fixes the placement and family, chained
 * setters fill the route, the host-value input positions, the rank rule and the layout and claim
 * flags, and an implicit conversion turns it into an Op. A second compile-time array holds table
 * positions sorted by name, and static assertions reject a repeated name or an oversized parameter
 * list. find binary-searches that array, and the shorthand queries go through entry, which answers
 * for an unknown type with a default descriptor.
 */
#include "optable.h"

#include <algorithm>
#include <initializer_list>

namespace quorvel::optable {

namespace {

// Builds one descriptor; the named constructors below fix the placement.
struct Make {
  // The descriptor under construction. Each setter returns a changed copy, so a chain such as
  // device(...).params({1}).layout() never alters an earlier value and stays usable in a constant
  // expression.
  Op op;

  constexpr Make route(Route r) const {
    Make m = *this;
    m.op.route = r;
    return m;
  }
  // Replaces any earlier list rather than appending to it, because the count restarts at 0. For
  // Slice, params({1, 2, 3, 4}) leaves n_params at 4, which is the most MAX_PARAMS allows.
  constexpr Make params(std::initializer_list<std::size_t> positions) const {
    Make m = *this;
    m.op.n_params = 0;
    for (std::size_t p : positions) m.op.params[m.op.n_params++] = p;
    return m;
  }
  constexpr Make rank(Rank r) const {
    Make m = *this;
    m.op.rank = r;
    return m;
  }
  constexpr Make layout() const {
    Make m = *this;
    m.op.layout = true;
    return m;
  }
  // Clears the one flag that make leaves set, so the provider's claim test answers false for the
  // type.
  constexpr Make unclaimed() const {
    Make m = *this;
    m.op.claimed = false;
    return m;
  }
  // Lets each TABLE element be initialised directly from a Make. Only the Op part is stored.
  constexpr operator Op() const { return op; }  // NOLINT: the table is written with Make values
};

constexpr Make make(std::string_view name, Place place, Family family) {
  // Value-initialised, so every field not set below keeps its Op default: Binary route, no
  // parameters, MaxInput rank, layout false, claimed true.
  Make m{};
  m.op.name = name;
  m.op.place = place;
  m.op.family = family;
  return m;
}
constexpr Make device(std::string_view name, Family family) { return make(name, Place::Device, family); }
constexpr Make extra(std::string_view name, Family family) {
  // Every extra operator gets the Extra emitter here. A later .route call in the table would
  // override it.
  return make(name, Place::DeviceExtra, family).route(Route::Extra);
}
constexpr Make host_only(std::string_view name, Family family) { return make(name, Place::HostOnly, family); }
constexpr Make host(std::string_view name, Family family) { return make(name, Place::Host, family); }
// Control types get Family None, so host_evaluated reports false for them, but they stay claimed.
constexpr Make control(std::string_view name) { return make(name, Place::Control, Family::None); }

using F = Family;
using R = Route;

// MatMulInteger and DynamicQuantizeLinear are absent on purpose: neither
// evaluator runs them. The provider claims one only where the dynamic int8
// fusion will rewrite it (provider.cpp, quant_claimable).
constexpr Op TABLE[] = {
    // ---- the device operator table ----
    device("Add", F::Math),
    device("Sub", F::Math),
    device("Mul", F::Math),
    device("Div", F::Math),
    device("Sqrt", F::Math),
    device("Exp", F::Math),
    device("Log", F::Math),
    device("Sin", F::Math),
    device("Cos", F::Math),
    device("Sigmoid", F::Math),
    device("Elu", F::Math),
    device("Relu", F::Math),
    device("Tanh", F::Math),
    device("Neg", F::Math),
    device("Abs", F::Math),
    device("Erf", F::Math),
    device("GeluErf", F::Math),
    device("Reciprocal", F::Math),
    device("Softmax", F::Math),
    device("LayerNormalization", F::Nn),
    device("ReduceMean", F::Math).params({1}),
    device("ReduceSum", F::Math).params({1}),
    device("Where", F::Shape).params({0}),
    device("Cast", F::Shape),
    device("Clip", F::Math).params({1, 2}),
    device("Reshape", F::Shape).route(R::Shape).params({1}).rank(Rank::ShapeInput).layout(),
    device("Unsqueeze", F::Shape).route(R::Shape).params({1}).rank(Rank::Unsqueeze).layout(),
    device("Squeeze", F::Shape).route(R::Shape).params({1}).rank(Rank::Squeeze).layout(),
    device("Transpose", F::Shape).route(R::Shape).layout(),
    device("Slice", F::Shape).route(R::Shape).params({1, 2, 3, 4}).layout(),
    device("Concat", F::Shape).route(R::Shape).layout(),
    device("Gather", F::Shape).route(R::Shape).params({1}).rank(Rank::Gather).layout(),
    device("Split", F::Shape).route(R::Shape).params({1}).layout(),
    device("Expand", F::Shape).route(R::Shape).params({1}).rank(Rank::ShapeInput),
    device("Identity", F::Shape).route(R::Shape).layout(),
    device("MatMul", F::Nn).route(R::Nn),
    device("Gemm", F::Nn).route(R::Nn),
    device("Conv", F::Nn).route(R::Nn),
    device("ConvTranspose", F::Nn).route(R::Nn),
    device("FusedAttention", F::Nn).route(R::Attention).params({3}),
    device("LSTM", F::Lstm).route(R::Lstm).params({4}),
    // ---- the extra device operators ----
    extra("Pad", F::Index).params({1, 2, 3}),
    extra("Pow", F::Math).params({1}),
    extra("Resize", F::Resize).params({1, 2, 3}),
    extra("CumSum", F::Index).params({1}),
    extra("Flatten", F::Index),
    extra("LeakyRelu", F::Extra),
    extra("InstanceNormalization", F::Extra),
    // ---- always on the host ----
    host_only("Shape", F::Shape),
    host_only("Range", F::Shape),
    host_only("Less", F::Math),
    host_only("Greater", F::Math),
    host_only("ReduceProd", F::Math),
    host_only("GreaterOrEqual", F::Math),
    host_only("ConstantOfShape", F::Shape),
    host_only("LessOrEqual", F::Math),
    host_only("Equal", F::Math),
    host_only("Or", F::Math),
    host_only("Constant", F::Shape),
    host_only("And", F::Math),
    host_only("Not", F::Math),
    // placed on the host, but no evaluator implements it: never claimed
    host_only("NonZero", F::None).unclaimed(),
    // ---- host evaluator only ----
    host("Floor", F::Math),
    host("Ceil", F::Math),
    host("Max", F::Math),
    host("Min", F::Math),
    host("ReduceMax", F::Math),
    host("ReduceMin", F::Math),
    host("TopK", F::Index),
    host("ScatterND", F::Index),
    host("GatherElements", F::Index),
    host("ScatterElements", F::Index),
    host("Atan", F::Extra),
    host("IsNaN", F::Extra),
    host("Round", F::Extra),
    // evaluated with the program's generator streams, never by the host entry
    host("RandomNormalLike", F::Random),
    host("RandomUniformLike", F::Random),
    // ---- control flow and sequences ----
    control("If"),
    control("Loop"),
    control("SequenceAt"),
    control("SequenceEmpty"),
    control("SequenceInsert"),
    control("SequenceLength"),
    control("SplitToSequence"),
    control("ConcatFromSequence"),
};

// The element count of TABLE, which fixes the index size. The index stores positions as uint16_t,
// which holds while the table stays under 65536 entries.
constexpr std::size_t N = sizeof(TABLE) / sizeof(TABLE[0]);

// Table positions ordered by name, for a binary search.
constexpr std::array<std::uint16_t, N> BY_NAME = [] {
  std::array<std::uint16_t, N> idx{};
  for (std::size_t i = 0; i < N; ++i) idx[i] = static_cast<std::uint16_t>(i);
  // string_view comparison is byte-wise and case-sensitive. It is the same ordering find's
  // lower_bound relies on, so both must keep using operator< on the names.
  std::sort(idx.begin(), idx.end(), [](std::uint16_t a, std::uint16_t b) { return TABLE[a].name < TABLE[b].name; });
  return idx;
}();

// Only neighbours in name order are compared. A repeated name, wherever its two entries sit in
// TABLE, ends up in adjacent positions of BY_NAME and fails here.
constexpr bool names_unique() {
  for (std::size_t i = 1; i < N; ++i)
    if (TABLE[BY_NAME[i - 1]].name == TABLE[BY_NAME[i]].name) return false;
  return true;
}
static_assert(names_unique(), "an operator type is listed twice");

constexpr bool params_fit() {
  for (const Op& op : TABLE)
    if (op.n_params > MAX_PARAMS) return false;
  return true;
}
static_assert(params_fit());

// The answer for an unknown type: every Op default (Host place, Binary route, Family None,
// MaxInput rank, no layout flag) with claimed cleared, matching the defaults the header promises.
constexpr Op UNKNOWN = [] {
  Op op{};
  op.claimed = false;
  return op;
}();

// The returned reference is valid for the whole run, since TABLE and UNKNOWN both have static
// storage.
const Op& entry(std::string_view op_type) noexcept {
  const Op* op = find(op_type);
  return op != nullptr ? *op : UNKNOWN;
}

}  // namespace

std::span<const Op> all() noexcept { return {TABLE, N}; }

const Op* find(std::string_view op_type) noexcept {
  // lower_bound returns the first index whose name is not less than op_type. For "Mul" that is the
  // Mul entry. For a type the table lacks, such as "Mux", it is the next larger name or the end.
  const auto it = std::lower_bound(BY_NAME.begin(), BY_NAME.end(), op_type,
                                   [](std::uint16_t i, std::string_view name) { return TABLE[i].name < name; });
  // The found position may hold a larger name, so an exact match is required. Any other result
  // gives nullptr.
  if (it == BY_NAME.end() || TABLE[*it].name != op_type) return nullptr;
  return &TABLE[*it];
}

Place place_of(std::string_view op_type) noexcept { return entry(op_type).place; }
Route route_of(std::string_view op_type) noexcept { return entry(op_type).route; }
Family family_of(std::string_view op_type) noexcept { return entry(op_type).family; }
// Calls find directly so an unknown type yields an empty span. UNKNOWN would yield the same, since
// its n_params is 0.
std::span<const std::size_t> param_indices(std::string_view op_type) noexcept {
  const Op* op = find(op_type);
  return op != nullptr ? op->param_positions() : std::span<const std::size_t>{};
}
Rank rank_rule(std::string_view op_type) noexcept { return entry(op_type).rank; }
bool device_capable(std::string_view op_type) noexcept { return entry(op_type).device_capable(); }
bool host_evaluated(std::string_view op_type) noexcept { return entry(op_type).host_evaluated(); }
bool layout_only(std::string_view op_type) noexcept { return entry(op_type).layout; }
bool is_control(std::string_view op_type) noexcept { return entry(op_type).place == Place::Control; }
bool is_random(std::string_view op_type) noexcept { return entry(op_type).family == Family::Random; }
bool claimed(std::string_view op_type) noexcept { return entry(op_type).claimed; }

}  // namespace quorvel::optable
