// The operator table: one descriptor per operator type the system knows,
// holding everything the placement, routing, host evaluator and claiming
// decide by operator type alone. The run's placement tables
// (`exec::runtime::device_capable`, `param_indices`, `route_of`,
// `predicted_rank`, `forced_host`, the control-flow test), the host
// evaluator's dispatch and supported list, and the provider's claim list are
// all lookups in this table.
//
// Adding an operator is one entry here plus its code: the host family's
// evaluator and, for a device operator, its case in the routed emitter.
//
// Operator types are exact, case-sensitive texts; the domain is never looked
// at here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::optable {

// Where the run places a node of this type.
enum class Place : std::uint8_t {
  // On the host evaluator; the device lowering does not take it.
  Host,
  // Always on the host, named as such (shape arithmetic, comparisons, logic).
  HostOnly,
  // On the device when its inputs allow (the main device operator table).
  Device,
  // On the device when its inputs allow and input 0 is not a host tensor of a
  // non-float type (the extra device operators).
  DeviceExtra,
  // Control flow and sequences: the run hands these to the control-flow
  // evaluator before placement.
  Control,
};

// The six device emitters, chosen by operator type.
enum class Route : std::uint8_t { Binary, Nn, Shape, Extra, Attention, Lstm };
inline constexpr std::size_t ROUTES = 6;

// The host evaluator family that evaluates the operator type; None when the
// host evaluator does not take it.
enum class Family : std::uint8_t { None, Shape, Math, Nn, Index, Extra, Lstm, Resize, Random };

// How the rank of a node's output is predicted from its inputs.
enum class Rank : std::uint8_t {
  // The largest rank among the present inputs.
  MaxInput,
  // The element count of input 1 when it is a host value (a target shape),
  // else the rank of input 0 (Expand, Reshape).
  ShapeInput,
  // rank(data) + rank(indices) - 1, at least 0 (Gather).
  Gather,
  // rank(input 0) minus the number of axes (input 1 or attribute), at least 0.
  Squeeze,
  // rank(input 0) plus the number of axes (input 1 or attribute).
  Unsqueeze,
};

inline constexpr std::size_t MAX_PARAMS = 4;

struct Op {
  std::string_view name;
  Place place = Place::Host;
  // The device emitter; Binary for every type no other emitter takes.
  Route route = Route::Binary;
  // Evaluator family on the host; None when the host evaluator refuses it.
  Family family = Family::None;
  // Input positions a device emitter reads as host values.
  std::array<std::size_t, MAX_PARAMS> params{};
  std::uint8_t n_params = 0;
  Rank rank = Rank::MaxInput;
  // Only changes layout: exempt from the device's rank-4 limit.
  bool layout = false;
  // Taken by the provider when a graph is partitioned.
  bool claimed = true;

  std::span<const std::size_t> param_positions() const noexcept { return {params.data(), n_params}; }
  bool device_capable() const noexcept { return place == Place::Device || place == Place::DeviceExtra; }
  bool host_evaluated() const noexcept { return family != Family::None; }
};

// Every descriptor, in table order.
std::span<const Op> all() noexcept;

// The descriptor of an operator type, or nullptr for a type the table lacks.
const Op* find(std::string_view op_type) noexcept;

// Shorthands over `find`; a type the table lacks gives the default answer
// (host placement, Binary route, no parameters, not host-evaluated, not
// claimed).
Place place_of(std::string_view op_type) noexcept;
Route route_of(std::string_view op_type) noexcept;
Family family_of(std::string_view op_type) noexcept;
std::span<const std::size_t> param_indices(std::string_view op_type) noexcept;
Rank rank_rule(std::string_view op_type) noexcept;
bool device_capable(std::string_view op_type) noexcept;
bool host_evaluated(std::string_view op_type) noexcept;
bool layout_only(std::string_view op_type) noexcept;
bool is_control(std::string_view op_type) noexcept;
bool is_random(std::string_view op_type) noexcept;
bool claimed(std::string_view op_type) noexcept;

}  // namespace quorvel::optable
