/*
 * Builds ggml tensors and layout nodes for device execution, checking sizes before ggml is asked,
 * since ggml computes sizes unchecked. Logical shapes, outermost first, map to ggml extents in
 * reverse through ne_of, and wrap pairs each ggml tensor with its logical shape as a DeviceTensor.
 * A context from new_context owns an aligned buffer that ContextFree releases, and it does not
 * allocate tensor data. Before nodes are added, ensure_room or ensure_tensor_room measures the
 * context's free bytes and throws ContextFull instead of letting ggml fail. Shape errors report
 * logical input that cannot be built; unsupported errors decline what the device cannot take.
 */
#include "exec/ggml.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <fmt/format.h>

#include "error.h"
#include "exec/backend.h"
#include "exec/fold.h"
#include "logging.h"

namespace quorvel::exec::ggml {

namespace {

constexpr std::string_view TARGET = "quorvel::exec::ggml";

using error::Error;
using host::tensor::shape_text;

// Context bytes one more object of `payload` bytes takes, with slack for the
// alignment ggml pads each object to.
std::size_t object_cost(std::size_t payload) noexcept {
  // A zero-payload object costs ggml_tensor_overhead() plus 2 * GGML_MEM_ALIGN; tensor_room
  // divides the free bytes by this.
  return ggml_tensor_overhead() + payload + 2 * GGML_MEM_ALIGN;
}

std::size_t free_bytes(const ggml_context* ctx) noexcept {
  const std::size_t size = ggml_get_mem_size(ctx);
  const std::size_t used = ggml_used_mem(ctx);
  // Clamped to 0 so that a used count at or past the size cannot wrap.
  return used < size ? size - used : 0;
}

// Byte size of a tensor of `type` with extents `ne`, or nothing when it does
// not fit in 63 bits (ggml computes sizes in size_t and int64_t unchecked).
std::optional<std::size_t> byte_size(ggml_type type, const Ne& ne) {
  constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (auto e : ne)
    if (e < 0) return std::nullopt;
  const auto blck = static_cast<std::uint64_t>(ggml_blck_size(type));
  const auto row0 = static_cast<std::uint64_t>(ne[0]);
  // The first extent must be whole blocks of the type, and a zero block size is refused before
  // dividing. Example: F32 with ne [10,3,1,1] gives 10 / 1 * 4 = 40 bytes per row, times 3 = 120.
  if (blck == 0 || row0 % blck != 0) return std::nullopt;
  std::uint64_t bytes = row0 / blck;
  const std::uint64_t ts = ggml_type_size(type);
  // Each multiplication is tested by dividing the limit first; a zero factor skips the test.
  if (bytes != 0 && ts > LIMIT / bytes) return std::nullopt;
  bytes *= ts;
  for (int i = 1; i < 4; ++i) {
    const auto e = static_cast<std::uint64_t>(ne[i]);
    if (e != 0 && bytes > LIMIT / e) return std::nullopt;
    bytes *= e;
  }
  // Element counts must fit as well (ggml_nelements multiplies int64 extents).
  std::uint64_t n = 1;
  for (auto e : ne) {
    const auto u = static_cast<std::uint64_t>(e);
    if (u != 0 && n > LIMIT / u) return std::nullopt;
    n *= u;
  }
  return static_cast<std::size_t>(bytes);
}

Ne to_ne(std::span<const std::size_t> list) {
  // ne_of, but with extents that may exceed the int64 range refused.
  for (auto d : list)
    if (d > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
      throw Error::shape(fmt::format("tensor {} is too large", shape_text(list)));
  return ne_of(list);
}

// Room in the context for one tensor of `type` and extents `ne` (its data too
// when the context allocates).
void ensure_tensor_room(ggml_context* ctx, std::size_t data_bytes, const char* null_message) {
  std::size_t payload = 0;
  // A no-alloc context stores only the tensor header, so the data bytes count only when the
  // context allocates.
  if (!ggml_get_no_alloc(ctx)) payload = data_bytes;
  // The half-maximum bound keeps object_cost's sum from wrapping before the comparison.
  if (payload > std::numeric_limits<std::size_t>::max() / 2 || object_cost(payload) > free_bytes(ctx))
    throw ContextFull(null_message);
}

DeviceTensor wrap(ggml_tensor* t, std::span<const std::size_t> shape) {
  DeviceTensor d;
  d.tensor = t;
  d.rank = shape.size();
  // dims copies at most MAX_RANK entries, while rank records the full length.
  for (std::size_t i = 0; i < shape.size() && i < DeviceTensor::MAX_RANK; ++i) d.dims[i] = shape[i];
  return d;
}

std::string list_text(std::span<const std::int64_t> v) { return shape_text(v); }

}  // namespace

Ne ne_of(std::span<const std::size_t> shape) {
  if (shape.size() > 4)
    throw Error::unsupported(fmt::format("rank {} on device (max 4): {}", shape.size(), shape_text(shape)));
  Ne ne{1, 1, 1, 1};
  const std::size_t r = shape.size();
  // Example: [2,3,4] gives [4,3,2,1]; missing outer extents are 1, and an empty shape gives
  // [1,1,1,1].
  for (std::size_t a = 0; a < r; ++a) ne[r - 1 - a] = static_cast<std::int64_t>(shape[a]);
  return ne;
}

ggml_type gtype(ir::DType t) {
  switch (t) {
    case ir::DType::F32: return GGML_TYPE_F32;
    case ir::DType::F16: return GGML_TYPE_F16;
    case ir::DType::I32: return GGML_TYPE_I32;
    default: break;
  }
  throw Error::unsupported(fmt::format("{} on device", t));
}

Ne ne(const ggml_tensor* t) noexcept { return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}; }
std::array<std::size_t, 4> nb(const ggml_tensor* t) noexcept { return {t->nb[0], t->nb[1], t->nb[2], t->nb[3]}; }

bool rows_dense(const ggml_tensor* t) noexcept { return t->nb[0] == ggml_type_size(t->type); }
bool is_contiguous(const ggml_tensor* t) noexcept { return ggml_is_contiguous(t) && rows_dense(t); }

// Counts how many more zero-payload objects the context can take.
std::size_t tensor_room(const ggml_context* ctx) noexcept { return free_bytes(ctx) / object_cost(0); }

void ContextFree::operator()(ggml_context* ctx) const noexcept {
  if (ctx == nullptr) return;
  // The buffer is read before ggml_free, which leaves it alone, so it has to be freed here
  // afterwards.
  void* memory = ggml_get_mem_buffer(ctx);
  ggml_free(ctx);  // leaves memory it was given alone
  std::free(memory);
}

Context new_context(std::size_t bytes, std::string_view failure) {
  constexpr std::size_t ALIGN = 64;
  if (bytes > std::numeric_limits<std::size_t>::max() - ALIGN) throw error::out_of_memory(bytes);
  // Rounded up to a multiple of 64, as aligned_alloc requires, and at least 64. Example: 100 bytes
  // gives 128.
  const std::size_t size = (std::max<std::size_t>(bytes, 1) + ALIGN - 1) / ALIGN * ALIGN;
  void* memory = std::aligned_alloc(ALIGN, size);
  if (memory == nullptr) throw error::out_of_memory(size);
  // no_alloc is true, so tensors made in this context take no data from this memory.
  ggml_context* ctx = ggml_init(ggml_init_params{size, memory, true});
  if (ctx == nullptr) {
    // Freed here, since no context exists to own the buffer.
    std::free(memory);
    throw error::Error::ggml(failure);
  }
  return Context(ctx);
}

void ensure_room(const ggml_context* ctx, std::size_t n) {
  const std::size_t room = tensor_room(ctx);
  // The message counts the shortfall: 5 needed with room for 3 reports 2.
  if (room < n) throw ContextFull(fmt::format("ggml context full ({} more tensors needed)", n - room));
}

DeviceTensor new_tensor(ggml_context* ctx, ir::DType t, std::span<const std::size_t> shape) {
  const bool folded = fold::needs_fold(shape.size());
  Shape list = folded ? fold::fold4(shape) : Shape(shape.begin(), shape.end());
  const Ne e = to_ne(list);
  // ggml is given at least one dimension, so a scalar becomes a one-element tensor of extent 1.
  const int n = static_cast<int>(std::max<std::size_t>(list.size(), 1));
  const ggml_type type = gtype(t);
  const auto bytes = byte_size(type, e);
  if (!bytes) throw Error::shape(fmt::format("tensor {} is too large", shape_text(shape)));
  constexpr const char* NULL_MSG = "ggml_new_tensor returned null (context out of memory?)";
  ensure_tensor_room(ctx, *bytes, NULL_MSG);
  ggml_tensor* g = ggml_new_tensor(ctx, type, n, e.data());
  if (g == nullptr) throw Error::ggml(NULL_MSG);
  if (folded) {
    QV_TRACE(TARGET, "rank > 4 leaf, folded", {"onnx", shape_text(shape)},
             {"ne", list_text(std::span<const std::int64_t>(e.data(), static_cast<std::size_t>(n)))});
  }
  return wrap(g, shape);
}

DeviceTensor new_tensor_typed(ggml_context* ctx, ggml_type type, std::span<const std::size_t> shape) {
  // No folding happens here: ne_of declines a shape above rank 4.
  const Ne e = to_ne(shape);
  const int n = static_cast<int>(std::max<std::size_t>(shape.size(), 1));
  const auto blck = ggml_blck_size(type);
  // Block types need the first extent in whole blocks; the message counts the rows as ne1 * ne2 *
  // ne3.
  if (blck <= 0 || e[0] % blck != 0)
    throw Error::unsupported(fmt::format("{} rows of {} values do not fit {} blocks", e[1] * e[2] * e[3], e[0],
                                         ggml_type_name(type)));
  const auto bytes = byte_size(type, e);
  if (!bytes) throw Error::shape(fmt::format("tensor {} is too large", shape_text(shape)));
  constexpr const char* NULL_MSG = "ggml_new_tensor returned null";
  ensure_tensor_room(ctx, *bytes, NULL_MSG);
  ggml_tensor* g = ggml_new_tensor(ctx, type, n, e.data());
  if (g == nullptr) throw Error::ggml(NULL_MSG);
  return wrap(g, shape);
}

DeviceTensor dev(ggml_tensor* t, std::span<const std::size_t> shape) {
  if (shape.size() > DeviceTensor::MAX_RANK)
    throw Error::unsupported(fmt::format("rank {} on device (max {})", shape.size(), DeviceTensor::MAX_RANK));
  return wrap(t, shape);
}

void set_name(ggml_tensor* t, std::string_view text) {
  // The first 60 scalar values: count UTF-8 lead bytes.
  std::size_t end = 0, chars = 0;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    // Every byte that is not a continuation byte (10xxxxxx) starts a scalar value. The loop stops
    // at the lead byte of the 61st, so no character is cut. Example: 'é' counts once for its two
    // bytes.
    if ((c & 0xC0) != 0x80) {
      if (chars == 60) break;
      ++chars;
    }
    ++end;
  }
  const std::string prefix(text.substr(0, end));
  // A name with an embedded NUL is not set at all, since c_str would cut it short.
  if (prefix.find('\0') != std::string::npos) return;
  ggml_set_name(t, prefix.c_str());
}

DeviceTensor view_slice(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> starts,
                        std::span<const std::size_t> lengths) {
  const std::size_t r = static_cast<std::size_t>(t.rank);
  if (starts.size() != r || lengths.size() != r || r > 4)
    throw Error::shape(fmt::format("view {}/{} on rank {}", shape_text(starts), shape_text(lengths), r));
  const Shape dims = t.shape();
  for (std::size_t i = 0; i < r; ++i)
    if (starts[i] > dims[i] || lengths[i] > dims[i] - starts[i])
      throw Error::shape(fmt::format("slice {}+{} exceeds {}", shape_text(starts), shape_text(lengths),
                                     shape_text(dims)));
  // A ggml view always has dense rows (nb0 is the element size): a tensor
  // whose rows are strided (a transposition) is copied first.
  const DeviceTensor src = rows_dense(t.tensor) ? t : contig(ctx, t);
  const auto strides = nb(src.tensor);
  std::size_t offset = 0;
  // Logical axis i is ggml dimension r-1-i. Example: contiguous f32 [4,6] has nb [4,24,…]; starts
  // [1,2] give offset 1*24 + 2*4 = 32 bytes.
  for (std::size_t i = 0; i < r; ++i) offset += starts[i] * strides[r - 1 - i];
  const Ne e = ne_of(lengths);
  ensure_room(ctx);
  ggml_tensor* v = ggml_view_4d(ctx, src.tensor, e[0], e[1], e[2], e[3], strides[1], strides[2], strides[3], offset);
  return wrap(v, lengths);
}

DeviceTensor permute(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> perm) {
  const std::size_t r = static_cast<std::size_t>(t.rank);
  bool ok = perm.size() == r && r <= 4;
  std::array<bool, 4> seen{};
  for (std::size_t i = 0; ok && i < perm.size(); ++i) {
    if (perm[i] >= r || seen[perm[i]]) ok = false;
    else seen[perm[i]] = true;
  }
  if (!ok) throw Error::shape(fmt::format("perm {} for rank {}", shape_text(perm), r));
  std::array<int, 4> a{0, 1, 2, 3};
  // ggml_permute sends source dimension k to position a[k]. Logical axis perm[i], which is ggml
  // dimension r-1-perm[i], goes to output axis i, which is ggml dimension r-1-i. Example: rank 2
  // with perm [1,0] gives a [1,0,2,3], a transpose; dimensions past r stay fixed.
  for (std::size_t i = 0; i < r; ++i) a[r - 1 - perm[i]] = static_cast<int>(r - 1 - i);
  ensure_room(ctx);
  ggml_tensor* p = ggml_permute(ctx, t.tensor, a[0], a[1], a[2], a[3]);
  Shape dims(r);
  for (std::size_t i = 0; i < r; ++i) dims[i] = static_cast<std::size_t>(t.dims[perm[i]]);
  return wrap(p, dims);
}

DeviceTensor reshape(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape) {
  const Ne e = to_ne(shape);
  std::uint64_t n = 1;
  bool overflow = false;
  for (auto d : shape) {
    // An overflowing product is flagged and reported as a reshape mismatch.
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) overflow = true;
    n *= d;
  }
  if (overflow || n != t.numel())
    throw Error::shape(fmt::format("reshape {} -> {}", shape_text(t.shape()), shape_text(shape)));
  const DeviceTensor c = contig(ctx, t);
  // When the extents already match, no node is added.
  if (ne(c.tensor) == e) return wrap(c.tensor, shape);
  ensure_room(ctx);
  return wrap(ggml_reshape_4d(ctx, c.tensor, e[0], e[1], e[2], e[3]), shape);
}

DeviceTensor contig(ggml_context* ctx, const DeviceTensor& t) {
  // Copies unless ggml finds the tensor contiguous and its rows are dense; dense_rows below copies
  // only for strided rows.
  if (is_contiguous(t.tensor)) return t;
  ensure_room(ctx);
  DeviceTensor r = t;
  r.tensor = ggml_cont(ctx, t.tensor);
  return r;
}

DeviceTensor dense_rows(ggml_context* ctx, const DeviceTensor& t) {
  if (rows_dense(t.tensor)) return t;
  ensure_room(ctx);
  DeviceTensor r = t;
  r.tensor = ggml_cont(ctx, t.tensor);
  return r;
}

DeviceTensor repeat_to(ggml_context* ctx, const DeviceTensor& t, std::span<const std::size_t> shape) {
  const Ne e = to_ne(shape);
  const Ne src = ne(t.tensor);
  // With an empty source the divisibility test is skipped, which avoids a modulo by zero.
  const bool empty = src[0] == 0 || src[1] == 0 || src[2] == 0 || src[3] == 0;
  bool ok = true;
  // Each target extent must be a whole multiple of the source's. Example: [1,3,1,1] repeats to
  // [4,3,2,1].
  for (int i = 0; i < 4 && !empty; ++i) ok = ok && e[i] % src[i] == 0;
  if (!ok) throw Error::shape(fmt::format("cannot repeat {} to {}", shape_text(t.shape()), shape_text(shape)));
  if (!byte_size(t.tensor->type, e))
    throw Error::shape(fmt::format("tensor {} is too large", shape_text(shape)));
  ensure_room(ctx);
  return wrap(ggml_repeat_4d(ctx, t.tensor, e[0], e[1], e[2], e[3]), shape);
}

ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  // A strided f32 operand goes in as a copy: ggml's Vulkan backend rounds
  // operands it has to reformat to f16 (and took views that are dense per
  // matrix but not across the batch for dense ones).
  ensure_room(ctx, 5);
  if (a->type == GGML_TYPE_F32 && !is_contiguous(a)) a = ggml_cont(ctx, a);
  if (b->type == GGML_TYPE_F32 && !is_contiguous(b)) b = ggml_cont(ctx, b);
  // One matrix times a batch of them: the batch's rows go in as the rows of
  // one matrix (ggml's Vulkan backend takes no product whose operands differ
  // in their outermost dimension), and the result is shaped back.
  const bool one_matrix = a->ne[2] == 1 && a->ne[3] == 1;
  if (one_matrix && b->ne[3] > 1 && ggml_is_contiguous(b)) {
    ggml_tensor* rows = ggml_reshape_2d(ctx, b, b->ne[0], b->ne[1] * b->ne[2] * b->ne[3]);
    ggml_tensor* r = ggml_mul_mat(ctx, a, rows);
    ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    // Example: a [K,M,1,1] and b [K,N,B2,B3] give rows [K,N*B2*B3] and a product [M,N*B2*B3],
    // which is reshaped to [M,N,B2,B3].
    return ggml_reshape_4d(ctx, r, r->ne[0], b->ne[1], b->ne[2], b->ne[3]);
  }
  ggml_tensor* r = ggml_mul_mat(ctx, a, b);
  ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return r;
}

Shape swap_to_last(std::size_t rank, std::size_t axis) {
  Shape p(rank);
  for (std::size_t i = 0; i < rank; ++i) p[i] = i;
  // Example: rank 4 with axis 1 gives [0,3,2,1]. An axis out of range leaves the identity, and
  // each swap is its own inverse.
  if (rank > 0 && axis < rank) std::swap(p[axis], p[rank - 1]);
  return p;
}

std::string describe(const DeviceTensor& t) {
  // The ne list shows as many extents as the rank, clamped to between 1 and 4, so a scalar shows
  // one and a folded tensor four.
  const std::size_t k = std::min<std::size_t>(std::max<std::size_t>(static_cast<std::size_t>(t.rank), 1), 4);
  const Ne e = ne(t.tensor);
  return fmt::format("{}: onnx{} ne{} nb0={} contiguous={}", backend::lossy_utf8(ggml_get_name(t.tensor)), shape_text(t.shape()),
                     list_text(std::span<const std::int64_t>(e.data(), k)), t.tensor->nb[0],
                     is_contiguous(t.tensor));
}

void tensor_set(ggml_tensor* t, const void* data, std::size_t nbytes) {
  // A view writes through the buffer of the tensor it views.
  const ggml_backend_buffer_t buf = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
  if (buf == nullptr || t->data == nullptr)
    throw Error::ggml(fmt::format("tensor {} has no backend buffer", ggml_get_name(t)));
  const std::size_t size = ggml_nbytes(t);
  // The write must cover the tensor's bytes exactly, neither fewer nor more.
  if (nbytes != size)
    throw Error::ggml(fmt::format("writing {} bytes into tensor {} of {} bytes", nbytes, ggml_get_name(t), size));
  if (nbytes == 0) return;
  ggml_backend_tensor_set(t, data, 0, nbytes);
}

// ---- checks before building operations ----

void check_extent(std::span<const std::size_t> shape) {
  std::uint64_t n = 1;
  bool big = false;
  for (auto d : shape) {
    if (d == 0) throw Error::unsupported(fmt::format("empty tensor {} on device", shape_text(shape)));
    // An overflow is flagged instead of thrown at once, so that the loop still reaches a later
    // zero dimension and reports it as empty.
    if (n > MAX_ELEMENTS / d) big = true;
    else n *= d;
  }
  if (big || n > MAX_ELEMENTS)
    throw Error::unsupported(fmt::format("tensor {} is too large for the device", shape_text(shape)));
}

DeviceTensor conform(ggml_context* ctx, const DeviceTensor& t) {
  const Shape s = t.shape();
  const Ne want = ne_of(s);
  if (ne(t.tensor) == want) return t;
  // The element counts must agree before reshaping to the plain extents; ne_of declines shapes
  // above rank 4.
  if (static_cast<std::uint64_t>(ggml_nelements(t.tensor)) != t.numel())
    throw Error::unsupported(fmt::format("device tensor {} holds {} elements", shape_text(s), ggml_nelements(t.tensor)));
  return reshape(ctx, t, s);
}

// Whether b can be broadcast by repetition to a's extents, as ggml decides it.
bool can_repeat(const ggml_tensor* b, const ggml_tensor* a) noexcept { return ggml_can_repeat(b, a); }

}  // namespace quorvel::exec::ggml
