// Device tensor helpers shared by the emitters, the run, the weights and the
// sticky cache: the mapping of ONNX shapes onto ggml extents (ONNX axis a of
// a rank-r shape is ggml dimension r-1-a, padded with 1 to four), leaf
// creation, naming, views, permutes, reshapes, broadcasts and contiguity.
//
// ggml stops the process when a context is full or a backend tensor write is
// out of bounds; every helper here checks first and throws error::Error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <ggml.h>

#include "error.h"
#include "exec/value.h"
#include "ir.h"

namespace quorvel::exec::ggml {

using value::DeviceTensor;
using host::tensor::Shape;

using Ne = std::array<std::int64_t, 4>;

// The dimension rule for at most four entries; more is the unsupported error
// "rank {} on device (max 4): {}".
Ne ne_of(std::span<const std::size_t> shape);
// f32, f16 and i32; anything else is the unsupported error "{} on device".
ggml_type gtype(ir::DType t);
// A tensor's four extents and four byte strides.
Ne ne(const ggml_tensor* t) noexcept;
std::array<std::size_t, 4> nb(const ggml_tensor* t) noexcept;

// nb0 equals the element size.
bool rows_dense(const ggml_tensor* t) noexcept;
// ggml_is_contiguous and dense rows.
bool is_contiguous(const ggml_tensor* t) noexcept;

// The ggml error a full context raises ("ggml context full ({} more tensors
// needed)", "ggml_new_tensor returned null (context out of memory?)"); the
// run treats it inside an emitter as a lack of room (flush or decline).
class ContextFull : public error::Error {
 public:
  explicit ContextFull(std::string_view message) : Error(Kind::Ggml, std::string(message)) {}
};

// A context that allocates no tensor data, in memory of its own: ggml_init
// stops the process when it cannot get the memory itself, so it is given
// memory got here. Freeing it frees the context, then that memory.
struct ContextFree {
  void operator()(ggml_context* ctx) const noexcept;
};
using Context = std::unique_ptr<ggml_context, ContextFree>;
// A context of `bytes` bytes for tensor headers (and graphs). Throws
// error::out_of_memory with the bytes asked for when the memory cannot be
// had, and the ggml error `failure` when ggml gives no context.
Context new_context(std::size_t bytes, std::string_view failure);

// Tensor headers (with no data) that still fit in the context.
std::size_t tensor_room(const ggml_context* ctx) noexcept;
// Throws the ggml error "ggml context full ({} more tensors needed)" unless
// `n` more tensor headers fit. Call before any ggml operation in a context
// that may be nearly full; the helpers below do so themselves.
void ensure_room(const ggml_context* ctx, std::size_t n = 1);

// A new leaf of an element type and an ONNX shape of 0 to 8 entries (5 to 8
// folded). Errors: "{} on device", "rank {} on device (max {})", "empty
// tensor {} on device" (unsupported), "ggml_new_tensor returned null (context
// out of memory?)" (ggml), and the shape error "tensor {} is too large" when
// its byte size does not fit.
DeviceTensor new_tensor(ggml_context* ctx, ir::DType t, std::span<const std::size_t> shape);
// A new leaf of any ggml type (quantised ones included) and at most four
// entries. Errors: "rank {} on device (max 4): {}" and "{} rows of {} values
// do not fit {} blocks" (unsupported), "ggml_new_tensor returned null" (ggml).
DeviceTensor new_tensor_typed(ggml_context* ctx, ggml_type type, std::span<const std::size_t> shape);
// Wraps an existing tensor with a logical shape (no check of its extents);
// more than eight entries is the unsupported error "rank {} on device (max 8)".
DeviceTensor dev(ggml_tensor* t, std::span<const std::size_t> shape);

// Names the tensor after the first 60 characters of `text`; a NUL among them
// leaves the tensor unnamed.
void set_name(ggml_tensor* t, std::string_view text);

// A strided view of the box [starts, starts + lengths) of a tensor of rank at
// most 4. Shape errors "view {}/{} on rank {}", "slice {}+{} exceeds {}".
DeviceTensor view_slice(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> starts,
                        std::span<const std::size_t> lengths);
// A permuted view; perm[i] is the input axis output axis i takes (ONNX
// Transpose). Shape error "perm {} for rank {}".
DeviceTensor permute(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> perm);
// The same elements under an ONNX shape of at most four entries; no ggml
// operation when the extents already match. Shape error "reshape {} -> {}".
DeviceTensor reshape(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape);
// The tensor itself when contiguous, else ggml_cont of it (same dims).
DeviceTensor contig(ggml_context* ctx, const DeviceTensor& t);
// The tensor itself when its rows are dense, else ggml_cont of it.
DeviceTensor dense_rows(ggml_context* ctx, const DeviceTensor& t);
// ggml_repeat_4d to an ONNX shape of at most four entries.
DeviceTensor repeat_to(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape);
// [0, 1, ..., r-1] with `axis` and r-1 exchanged: the permutation that
// brings an axis last (its own inverse).
Shape swap_to_last(std::size_t rank, std::size_t axis);
// ggml_mul_mat with f32 precision requested, f32 operands made contiguous
// first (so that no backend reformats them, in f16 or otherwise).
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// "{}: onnx{} ne{} nb0={} contiguous={}".
std::string describe(const DeviceTensor& t);

// ggml_backend_tensor_set at offset 0 after checking that the tensor has
// backend memory and that `nbytes` equals its byte size. Errors (ggml):
// "tensor {} has no backend buffer", "writing {} bytes into tensor {} of {}
// bytes".
void tensor_set(ggml_tensor* t, const void* data, std::size_t nbytes);

// ---- checks before building operations ----
//
// ggml stops the process when a precondition of an operation fails (shapes
// that do not broadcast, empty operands, rows that are not dense). The
// emitters run these checks first and decline the node with an unsupported
// error, so that the host evaluator runs it instead.

// The largest element count an element-wise device operation takes: ggml's
// CPU kernels count rows and row elements in int.
inline constexpr std::uint64_t MAX_ELEMENTS = 2147483647;

// Unsupported "empty tensor {} on device" for a shape with a zero dimension,
// "tensor {} is too large for the device" above MAX_ELEMENTS elements.
void check_extent(std::span<const std::size_t> shape);
// The tensor with ggml extents equal to ne_of of its logical shape (rank at
// most 4): itself, or its contiguous reshape when only the grouping of the
// extents differs. Unsupported "rank {} on device (max 4): {}" above rank 4,
// "device tensor {} holds {} elements" when the element counts differ.
DeviceTensor conform(ggml_context* ctx, const DeviceTensor& t);
// ggml_can_repeat: every extent of `b` divides the matching extent of `a`,
// so that `b` broadcasts over `a` in an element-wise operation.
bool can_repeat(const ggml_tensor* b, const ggml_tensor* a) noexcept;

}  // namespace quorvel::exec::ggml
