/*
 * Decides whether a call's inputs match the key of a recorded device graph, and gives the f32
 * bytes of an input whether the caller borrowed or owned it.
 */
#include "exec/replay.h"

namespace quorvel::exec::replay {

bool Recorded::matches(const std::vector<input::InputRef>& in, bool with_sink) const {
  if (with_sink != sink || in.size() != shapes.size()) return false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A borrowed input never matches an owned one, because the recorded leaf was filled from the
    // other kind of source.
    if (in[i].is_borrowed() != borrowed[i]) return false;
    if (const input::InputRef::Borrowed* b = in[i].as_borrowed()) {
      if (b->shape != shapes[i]) return false;
    } else {
      const host::tensor::HostTensor& t = in[i].as_owned()->tensor;
      // The recorded leafs were filled from f32 data, so an owned input of any other type never
      // matches, whatever its shape.
      if (t.get_if<float>() == nullptr || t.shape != shapes[i]) return false;
    }
  }
  return true;
}

const float* Recorded::data(const input::InputRef& in) noexcept {
  if (const input::InputRef::Borrowed* b = in.as_borrowed()) return b->data;
  // Only inputs that matched are passed here, so an owned input holds f32 data and get_if returns
  // a tensor.
  return in.as_owned()->tensor.get_if<float>()->data();
}

std::size_t Recorded::nbytes(const input::InputRef& in) noexcept {
  if (const input::InputRef::Borrowed* b = in.as_borrowed()) return b->nbytes;
  return in.as_owned()->tensor.get_if<float>()->size() * sizeof(float);
}

}  // namespace quorvel::exec::replay
