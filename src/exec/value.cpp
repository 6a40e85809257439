/*
 * Implements the accessors of DeviceTensor and Value. A Value is one of three kinds: host and
 * staged values answer from their shared host tensor, and device values answer from the
 * DeviceTensor's stored logical dimensions, so shape queries never touch device data.
 */
#include "exec/value.h"

#include <memory>

#include <fmt/format.h>

namespace quorvel::exec::value {

Shape DeviceTensor::shape() const {
  // Clamping keeps a rank above MAX_RANK from reading past the eight-entry dims array.
  const std::size_t r = rank < MAX_RANK ? static_cast<std::size_t>(rank) : MAX_RANK;
  return Shape(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(r));
}

std::uint64_t DeviceTensor::numel() const {
  std::uint64_t n = 1;
  const std::size_t r = rank < MAX_RANK ? static_cast<std::size_t>(rank) : MAX_RANK;
  // For example, rank 3 with dims {2,3,4,...} gives 24, and rank 0 skips the loop and gives 1; the
  // unsigned product wraps on overflow.
  for (std::size_t i = 0; i < r; ++i) n *= dims[i];
  return n;
}

// The tensor moves into a shared const pointer, so copies of the Value share it.
Value Value::host_of(HostTensor t) { return host_shared(std::make_shared<const HostTensor>(std::move(t))); }
Value Value::staged_of(HostTensor t) { return staged_shared(std::make_shared<const HostTensor>(std::move(t))); }
Value Value::host_shared(TensorPtr t) { return Value(Kind::Host, std::move(t), DeviceTensor{}); }
Value Value::staged_shared(TensorPtr t) { return Value(Kind::Staged, std::move(t), DeviceTensor{}); }
Value Value::device_of(const DeviceTensor& d) { return Value(Kind::Device, nullptr, d); }

Shape Value::shape() const { return kind_ == Kind::Device ? dev_.shape() : tensor_->shape; }

std::size_t Value::rank() const {
  return kind_ == Kind::Device ? static_cast<std::size_t>(dev_.rank) : tensor_->shape.size();
}

// Device values are always f32.
ir::DType Value::dtype() const { return kind_ == Kind::Device ? ir::DType(ir::DType::F32) : tensor_->dtype(); }

std::optional<DeviceTensor> Value::device() const {
  if (kind_ != Kind::Device) return std::nullopt;
  return dev_;
}

std::string Value::brief() const {
  switch (kind_) {
    case Kind::Host:
      return fmt::format("host:{}", tensor_->brief());
    case Kind::Staged:
      return fmt::format("staged:{}", tensor_->brief());
    case Kind::Device:
      break;
  }
  return fmt::format("device:f32{}", host::tensor::shape_text(dev_.shape()));
}

}  // namespace quorvel::exec::value
