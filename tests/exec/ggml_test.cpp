/*
 * Tests the ggml wrapper layer. Its central rule maps a logical shape, outermost axis first and up
 * to rank 8, to ggml's four ne extents, innermost first. The tests cover leaf creation with its
 * rank, type, size and room checks, tensor names, views, permutes, reshapes, copies, repeat,
 * matrix multiply, one-line descriptions and backend writes. Most tests use Ctx, a context that
 * holds tensor headers only, so nothing is computed. TensorSet is the exception: it allocates real
 * data on a CPU backend to test writes.
 */
#include "exec/ggml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include "error.h"
#include "capture.h"
#include "errors.h"

namespace {

using quorvel::testing::error_text;
namespace g = quorvel::exec::ggml;
using quorvel::error::Error;
using quorvel::exec::value::DeviceTensor;
using quorvel::ir::DType;
using Shape = std::vector<std::size_t>;

// A no-allocation context with room for `n` tensor headers.
struct Ctx {
  // No-allocation context: its size is n tensor headers, and tensor data lives elsewhere.
  explicit Ctx(std::size_t n = 64) {
    ggml_init_params p{n * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(p);
  }
  ~Ctx() { ggml_free(ctx); }
  ggml_context* ctx;
};

g::Ne ne_list(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) { return {a, b, c, d}; }

// ---- dimension rule and leaf creation ----

TEST(NewTensor, ShapesUpToRankEight) {
  struct Case {
    Shape shape;
    g::Ne ne;
    int n_dims;  // dimensions handed to ggml
  };
  // ne lists the extents in reverse order. Up to rank 4 a zero extent is kept, as in {2, 0, 3}.
  // Above rank 4 the leading axes merge, so {3, 4, 5, 6, 7} gives 3·4 = 12 as its outer extent.
  // Unit axes drop out, so {1, 7, 1, 1, 1} gives ne {7, 1, 1, 1}.
  const std::vector<Case> cases = {
      {{}, ne_list(1, 1, 1, 1), 1},
      {{5}, ne_list(5, 1, 1, 1), 1},
      {{2, 3}, ne_list(3, 2, 1, 1), 2},
      {{4, 5, 6, 7}, ne_list(7, 6, 5, 4), 4},
      {{2, 0, 3}, ne_list(3, 0, 2, 1), 3},
      {{3, 4, 5, 6, 7}, ne_list(7, 6, 5, 12), 4},
      {{2, 1, 3, 4, 5, 6}, ne_list(6, 5, 4, 6), 4},
      {{2, 3, 4, 5, 6, 7, 8, 9}, ne_list(9, 8, 7, 720), 4},
      {{1, 1, 1, 1, 1, 1}, ne_list(1, 1, 1, 1), 1},
      {{1, 7, 1, 1, 1}, ne_list(7, 1, 1, 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quorvel::host::tensor::shape_text(c.shape));
    Ctx ctx;
    const DeviceTensor d = g::new_tensor(ctx.ctx, DType::F32, c.shape);
    ASSERT_NE(d.tensor, nullptr);
    EXPECT_EQ(g::ne(d.tensor), c.ne);
    // ggml_n_dims leaves out trailing unit extents, so it may be smaller than the number of
    // dimensions handed over.
    EXPECT_EQ(ggml_n_dims(d.tensor) <= c.n_dims, true);
    EXPECT_EQ(d.tensor->type, GGML_TYPE_F32);
    EXPECT_EQ(d.rank, c.shape.size());
    EXPECT_EQ(d.shape(), c.shape);
    // Logical dimensions past the rank are padded with 1.
    for (std::size_t i = c.shape.size(); i < 8; ++i) EXPECT_EQ(d.dims[i], 1u);
    EXPECT_EQ(d.numel(), static_cast<std::uint64_t>(ggml_nelements(d.tensor)));
  }
}

TEST(NewTensor, ElementTypes) {
  Ctx ctx;
  EXPECT_EQ(g::new_tensor(ctx.ctx, DType::F16, Shape{2, 2}).tensor->type, GGML_TYPE_F16);
  EXPECT_EQ(g::new_tensor(ctx.ctx, DType::I32, Shape{4}).tensor->type, GGML_TYPE_I32);
  // Only F32, F16 and I32 have a device type here; every other element type is refused by name.
  for (DType t : {DType::F64, DType::I64, DType::I8, DType::U8, DType::Bool})
    EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, t, Shape{2, 2}); }),
              fmt::format("unsupported: {} on device", t));
}

TEST(NewTensor, Errors) {
  Ctx ctx;
  // The rank is checked before anything else, so a 9-axis I64 shape reports its rank, not its
  // type.
  EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, DType::F32, Shape(9, 2)); }),
            "unsupported: rank 9 on device (max 8)");
  // The fold is checked before the element type.
  EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, DType::I64, Shape(9, 2)); }),
            "unsupported: rank 9 on device (max 8)");
  EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, DType::F32, Shape{2, 0, 3, 4, 5}); }),
            "unsupported: empty tensor [2, 0, 3, 4, 5] on device");
  // 2^40 · 2^40 overflows 64 bits, and 2^63 exceeds the largest int64 extent; both are refused as
  // too large.
  EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, DType::F32, Shape{1ull << 40, 1ull << 40}); }),
            "shape: tensor [1099511627776, 1099511627776] is too large");
  EXPECT_EQ(error_text([&] { g::new_tensor(ctx.ctx, DType::F32, Shape{1ull << 63}); }),
            "shape: tensor [9223372036854775808] is too large");
}

TEST(NewTensor, FullContextIsAnErrorNotAnAbort) {
  // Room for three headers. The loop stops at the first throw, before ten attempts.
  Ctx ctx(3);
  std::string err;
  for (int i = 0; i < 10 && err.empty(); ++i) {
    try {
      g::new_tensor(ctx.ctx, DType::F32, Shape{4});
    } catch (const Error& e) {
      err = e.text();
    }
  }
  EXPECT_EQ(err, "ggml: ggml_new_tensor returned null (context out of memory?)");
  // The typed variant reports the same null result without the out-of-memory hint.
  EXPECT_EQ(error_text([&] { g::new_tensor_typed(ctx.ctx, GGML_TYPE_F32, Shape{4}); }),
            "ggml: ggml_new_tensor returned null");
  EXPECT_EQ(g::tensor_room(ctx.ctx), 0u);
  // With no room left, asking for two more tensors throws ContextFull, and so does a further leaf.
  EXPECT_EQ(error_text([&] { g::ensure_room(ctx.ctx, 2); }), "ggml: ggml context full (2 more tensors needed)");
  // Both are the context-full error, which the run turns into a flush or a
  // decline inside an emitter.
  EXPECT_THROW(g::ensure_room(ctx.ctx, 2), g::ContextFull);
  EXPECT_THROW(g::new_tensor(ctx.ctx, DType::F32, Shape{4}), g::ContextFull);
}

// Only a leaf above rank 4 is folded, and only then is a trace with its logical shape and ne
// logged.
TEST(NewTensor, FoldedLeafIsTraced) {
  Ctx ctx;
  quorvel::testing::Events ev;
  g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  EXPECT_EQ(ev.count("rank > 4 leaf, folded"), 0u);
  g::new_tensor(ctx.ctx, DType::F32, Shape{3, 4, 5, 6, 7});
  EXPECT_EQ(ev.field("rank > 4 leaf, folded", "onnx"), "[3, 4, 5, 6, 7]");
  EXPECT_EQ(ev.field("rank > 4 leaf, folded", "ne"), "[7, 6, 5, 12]");
}

TEST(NewTensorTyped, QuantisedAndErrors) {
  Ctx ctx;
  // Q8_0 packs 32 values per block, so a row of 64 fits exactly and the byte size is 4 rows times
  // the row size. A row of 48 does not fill whole blocks and is refused.
  const DeviceTensor q = g::new_tensor_typed(ctx.ctx, GGML_TYPE_Q8_0, Shape{4, 64});
  EXPECT_EQ(q.tensor->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(g::ne(q.tensor), ne_list(64, 4, 1, 1));
  EXPECT_EQ(q.shape(), (Shape{4, 64}));
  EXPECT_EQ(ggml_nbytes(q.tensor), 4 * ggml_row_size(GGML_TYPE_Q8_0, 64));
  EXPECT_EQ(error_text([&] { g::new_tensor_typed(ctx.ctx, GGML_TYPE_Q8_0, Shape{4, 48}); }),
            "unsupported: 4 rows of 48 values do not fit q8_0 blocks");
  // The typed variant does not fold, so rank 5 is refused.
  EXPECT_EQ(error_text([&] { g::new_tensor_typed(ctx.ctx, GGML_TYPE_F32, Shape{1, 2, 3, 4, 5}); }),
            "unsupported: rank 5 on device (max 4): [1, 2, 3, 4, 5]");
}

TEST(Dev, WrapsWithLogicalShape) {
  Ctx ctx;
  ggml_tensor* t = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 6);
  // dev wraps an existing tensor, keeping its ggml extents and giving it a logical shape; the
  // dimensions past the rank are 1.
  const DeviceTensor d = g::dev(t, Shape{1, 2, 1, 3, 1});
  EXPECT_EQ(d.tensor, t);
  EXPECT_EQ(d.rank, 5u);
  EXPECT_EQ(d.dims[5], 1u);
  EXPECT_EQ(error_text([&] { g::dev(t, Shape(9, 1)); }), "unsupported: rank 9 on device (max 8)");
}

TEST(NeOf, RefusesMoreThanFour) {
  EXPECT_EQ(g::ne_of(Shape{2, 3}), ne_list(3, 2, 1, 1));
  EXPECT_EQ(error_text([] { g::ne_of(Shape{1, 2, 3, 4, 5}); }),
            "unsupported: rank 5 on device (max 4): [1, 2, 3, 4, 5]");
}

// ---- names ----

TEST(SetName, FirstSixtyCharacters) {
  Ctx ctx;
  ggml_tensor* t = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 1);
  // At most 60 bytes are kept. A NUL inside those 60 leaves the name empty, while one past them is
  // cut off with the rest. The accented name is 41 bytes and is kept whole.
  g::set_name(t, std::string(100, 'a'));
  EXPECT_EQ(std::string(ggml_get_name(t)), std::string(60, 'a'));

  ggml_tensor* u = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 1);
  g::set_name(u, std::string("ab\0cd", 5));
  EXPECT_EQ(std::string(ggml_get_name(u)), "");

  ggml_tensor* v = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 1);
  g::set_name(v, std::string(60, 'b') + std::string("\0x", 2));  // the NUL is beyond the kept prefix
  EXPECT_EQ(std::string(ggml_get_name(v)), std::string(60, 'b'));

  ggml_tensor* w = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 1);
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xC3\xA9";  // 20 characters, 40 bytes
  g::set_name(w, accents + "z");
  EXPECT_EQ(std::string(ggml_get_name(w)), accents + "z");
}

// ---- views, permutes, reshapes ----

TEST(ViewSlice, OffsetsAndErrors) {
  Ctx ctx;
  const DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  // In {2, 3}, start {0, 1} is one float in, so the offset is 4 bytes. Each row skips a column, so
  // the view is not contiguous. Start {1, 0} is one row of 3 floats, 12 bytes.
  const DeviceTensor v = g::view_slice(ctx.ctx, t, Shape{0, 1}, Shape{2, 2});
  EXPECT_EQ(v.tensor->view_offs, 4u);
  EXPECT_EQ(g::ne(v.tensor), ne_list(2, 2, 1, 1));
  EXPECT_EQ(v.shape(), (Shape{2, 2}));
  EXPECT_FALSE(g::is_contiguous(v.tensor));
  EXPECT_EQ(g::view_slice(ctx.ctx, t, Shape{1, 0}, Shape{1, 3}).tensor->view_offs, 12u);
  // A zero-length slice that starts at the extent is allowed.
  EXPECT_EQ(g::view_slice(ctx.ctx, t, Shape{2, 0}, Shape{0, 3}).shape(), (Shape{0, 3}));

  // Each start plus size must stay within the extent, the start and size lists must match the
  // rank, and a start of ~0 is refused instead of wrapping.
  EXPECT_EQ(error_text([&] { g::view_slice(ctx.ctx, t, Shape{0, 2}, Shape{2, 2}); }),
            "shape: slice [0, 2]+[2, 2] exceeds [2, 3]");
  EXPECT_EQ(error_text([&] { g::view_slice(ctx.ctx, t, Shape{0}, Shape{2}); }), "shape: view [0]/[2] on rank 2");
  EXPECT_EQ(error_text([&] { g::view_slice(ctx.ctx, t, Shape{~0ull, 0}, Shape{2, 2}); }),
            "shape: slice [18446744073709551615, 0]+[2, 2] exceeds [2, 3]");
}

TEST(Permute, DimsAndErrors) {
  Ctx ctx;
  const DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  const DeviceTensor p = g::permute(ctx.ctx, t, Shape{1, 0});
  EXPECT_EQ(p.shape(), (Shape{3, 2}));
  EXPECT_EQ(g::ne(p.tensor), ne_list(2, 3, 1, 1));
  EXPECT_EQ(p.tensor->op, GGML_OP_PERMUTE);

  const DeviceTensor t3 = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3, 4});
  // perm {2, 0, 1} takes axes 2, 0, 1 of {2, 3, 4}, giving {4, 2, 3}; ne holds it reversed.
  const DeviceTensor p3 = g::permute(ctx.ctx, t3, Shape{2, 0, 1});
  EXPECT_EQ(p3.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(g::ne(p3.tensor), ne_list(3, 2, 4, 1));

  // A permutation must have one entry per axis, each in range and none repeated.
  EXPECT_EQ(error_text([&] { g::permute(ctx.ctx, t, Shape{0}); }), "shape: perm [0] for rank 2");
  EXPECT_EQ(error_text([&] { g::permute(ctx.ctx, t, Shape{0, 0}); }), "shape: perm [0, 0] for rank 2");
  EXPECT_EQ(error_text([&] { g::permute(ctx.ctx, t, Shape{0, 2}); }), "shape: perm [0, 2] for rank 2");
}

TEST(Reshape, AddsAnOperationOnlyWhenExtentsChange) {
  Ctx ctx;
  const DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  const DeviceTensor r = g::reshape(ctx.ctx, t, Shape{6});
  EXPECT_NE(r.tensor, t.tensor);
  EXPECT_EQ(r.tensor->op, GGML_OP_RESHAPE);
  EXPECT_EQ(r.shape(), (Shape{6}));

  const DeviceTensor u = g::new_tensor(ctx.ctx, DType::F32, Shape{6});
  // {6} and {1, 6} share ne {6, 1, 1, 1}, so no operation is added.
  const DeviceTensor same = g::reshape(ctx.ctx, u, Shape{1, 6});
  EXPECT_EQ(same.tensor, u.tensor);
  EXPECT_EQ(same.shape(), (Shape{1, 6}));

  EXPECT_EQ(error_text([&] { g::reshape(ctx.ctx, t, Shape{4}); }), "shape: reshape [2, 3] -> [4]");

  // A permuted view is made contiguous first.
  const DeviceTensor p = g::permute(ctx.ctx, t, Shape{1, 0});
  // A permute is not contiguous, so a CONT copy comes between it and the reshape.
  const DeviceTensor rp = g::reshape(ctx.ctx, p, Shape{6});
  EXPECT_EQ(rp.tensor->op, GGML_OP_RESHAPE);
  EXPECT_EQ(rp.tensor->src[0]->op, GGML_OP_CONT);
}

TEST(Contig, CopiesOnlyWhatIsNotContiguous) {
  Ctx ctx;
  const DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  // A contiguous tensor is returned as is.
  EXPECT_EQ(g::contig(ctx.ctx, t).tensor, t.tensor);
  const DeviceTensor p = g::permute(ctx.ctx, t, Shape{1, 0});
  const DeviceTensor c = g::contig(ctx.ctx, p);
  EXPECT_EQ(c.tensor->op, GGML_OP_CONT);
  EXPECT_EQ(c.shape(), (Shape{3, 2}));
  EXPECT_TRUE(g::is_contiguous(c.tensor));
  // Rows of a column view are not dense; those of a row view are.
  EXPECT_EQ(g::dense_rows(ctx.ctx, p).tensor->op, GGML_OP_CONT);
  const DeviceTensor rows = g::view_slice(ctx.ctx, t, Shape{0, 1}, Shape{2, 2});
  EXPECT_EQ(g::dense_rows(ctx.ctx, rows).tensor, rows.tensor);
}

TEST(RepeatTo, BroadcastsAndRefusesNonMultiples) {
  Ctx ctx;
  const DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{1, 3});
  // A target extent must be a multiple of the source's: 3 goes into 3 but not into 4.
  const DeviceTensor r = g::repeat_to(ctx.ctx, t, Shape{4, 3});
  EXPECT_EQ(r.tensor->op, GGML_OP_REPEAT);
  EXPECT_EQ(g::ne(r.tensor), ne_list(3, 4, 1, 1));
  EXPECT_EQ(error_text([&] { g::repeat_to(ctx.ctx, t, Shape{4, 4}); }), "shape: cannot repeat [1, 3] to [4, 4]");
}

TEST(MulMat, AsksForF32Precision) {
  Ctx ctx;
  const DeviceTensor a = g::new_tensor(ctx.ctx, DType::F16, Shape{5, 4});
  const DeviceTensor b = g::new_tensor(ctx.ctx, DType::F32, Shape{3, 4});
  ggml_tensor* m = g::mul_mat(ctx.ctx, a.tensor, b.tensor);
  EXPECT_EQ(m->op, GGML_OP_MUL_MAT);
  // Requests F32 precision in the operation's first parameter, even with an F16 operand.
  EXPECT_EQ(m->op_params[0], GGML_PREC_F32);
}

TEST(Describe, OneLine) {
  Ctx ctx;
  DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  g::set_name(t.tensor, "x");
  // The description lists name, logical shape, ne without trailing ones, byte stride of the first
  // axis and whether the tensor is contiguous. A scalar shows an empty logical shape and ne [1].
  EXPECT_EQ(g::describe(t), "x: onnx[2, 3] ne[3, 2] nb0=4 contiguous=true");
  const DeviceTensor s = g::new_tensor(ctx.ctx, DType::F32, Shape{});
  EXPECT_EQ(g::describe(s), ": onnx[] ne[1] nb0=4 contiguous=true");
}

// ---- backend writes ----

TEST(TensorSet, ChecksBufferAndSize) {
  Ctx ctx;
  DeviceTensor t = g::new_tensor(ctx.ctx, DType::F32, Shape{2, 3});
  g::set_name(t.tensor, "x");
  const float data[6] = {1, 2, 3, 4, 5, 6};
  // A write is refused until the tensor has a backend buffer, and then the byte count must equal
  // the tensor's size, here 6 floats or 24 bytes.
  EXPECT_EQ(error_text([&] { g::tensor_set(t.tensor, data, sizeof(data)); }), "ggml: tensor x has no backend buffer");

  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx.ctx, cpu);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(error_text([&] { g::tensor_set(t.tensor, data, 8); }),
            "ggml: writing 8 bytes into tensor x of 24 bytes");
  g::tensor_set(t.tensor, data, sizeof(data));
  float back[6] = {};
  ggml_backend_tensor_get(t.tensor, back, 0, sizeof(back));
  EXPECT_EQ(back[5], 6.0f);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
}

TEST(SwapToLast, ExchangesTheAxisWithTheLast) {
  // The identity permutation with the given axis and the last one exchanged; when the axis is
  // already last it is unchanged.
  EXPECT_EQ(g::swap_to_last(3, 0), (Shape{2, 1, 0}));
  EXPECT_EQ(g::swap_to_last(2, 1), (Shape{0, 1}));
}

}  // namespace
