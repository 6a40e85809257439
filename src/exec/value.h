// Values of one compute call: a host tensor that stays on the host, a staged
// host tensor whose float data the device may take, or a tensor of the device
// graph with its logical ONNX dimensions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/tensor.h"
#include "ir.h"

struct ggml_tensor;

namespace quorvel::exec::value {

using host::tensor::HostTensor;
using host::tensor::Shape;
using host::tensor::TensorPtr;

// A ggml tensor with the logical ONNX dimensions it stands for. The ggml
// extents are the dimensions reversed and padded with 1 to four; ranks 5 to 8
// are folded into at most four extents. Does not own the tensor: it lives as
// long as the ggml context that made it.
struct DeviceTensor {
  static constexpr std::size_t MAX_RANK = 8;

  std::array<std::uint64_t, MAX_RANK> dims{1, 1, 1, 1, 1, 1, 1, 1};
  ggml_tensor* tensor = nullptr;
  std::uint64_t rank = 0;

  // The first `rank` entries of `dims` (empty for rank 0).
  Shape shape() const;
  // Product of the first `rank` entries (1 for rank 0).
  std::uint64_t numel() const;
};

class Value {
 public:
  enum class Kind { Host, Staged, Device };

  // Takes over a host tensor.
  static Value host_of(HostTensor t);
  static Value staged_of(HostTensor t);
  // Shares a host tensor that someone else also holds (a program constant).
  static Value host_shared(TensorPtr t);
  static Value staged_shared(TensorPtr t);
  static Value device_of(const DeviceTensor& d);

  Kind kind() const noexcept { return kind_; }
  bool is_device() const noexcept { return kind_ == Kind::Device; }

  // Logical dimensions, never reading device data.
  Shape shape() const;
  std::size_t rank() const;
  // The host tensor's element type; f32 for a device value.
  ir::DType dtype() const;

  // The shared host tensor; empty for a device value.
  const TensorPtr& host() const noexcept { return tensor_; }
  // The device tensor; nothing for a host or staged value.
  std::optional<DeviceTensor> device() const;

  // "host:{}", "staged:{}" with the tensor's brief form, or "device:f32[..]".
  std::string brief() const;

 private:
  Value(Kind kind, TensorPtr t, DeviceTensor d) : kind_(kind), tensor_(std::move(t)), dev_(d) {}

  Kind kind_;
  TensorPtr tensor_;
  DeviceTensor dev_;
};

}  // namespace quorvel::exec::value
