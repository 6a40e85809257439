// One graph input handed to a program run: a host tensor copied from ONNX
// Runtime's input, or a borrowed view of its f32 buffer that is valid only
// for the duration of the compute call.
#pragma once

#include <cstddef>
#include <variant>

#include "host/tensor.h"

namespace quorvel::exec::input {

struct InputRef {
  struct Owned {
    host::tensor::HostTensor tensor;
  };
  struct Borrowed {
    host::tensor::Shape shape;   // rank at least 1
    const float* data = nullptr;  // first element; not owned
    std::size_t nbytes = 0;       // element count times 4
  };

  std::variant<Owned, Borrowed> v;

  static InputRef owned(host::tensor::HostTensor t) { return InputRef{Owned{std::move(t)}}; }
  static InputRef borrowed(host::tensor::Shape shape, const float* data, std::size_t nbytes) {
    return InputRef{Borrowed{std::move(shape), data, nbytes}};
  }

  bool is_borrowed() const noexcept { return std::holds_alternative<Borrowed>(v); }
  Owned* as_owned() noexcept { return std::get_if<Owned>(&v); }
  const Owned* as_owned() const noexcept { return std::get_if<Owned>(&v); }
  const Borrowed* as_borrowed() const noexcept { return std::get_if<Borrowed>(&v); }
};

}  // namespace quorvel::exec::input
