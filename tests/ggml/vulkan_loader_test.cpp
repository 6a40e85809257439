/*
 * Checks that ggml can run with or without a Vulkan loader library. If the loader name cannot be
 * resolved, vl::available() is false and only one CPU device and no "Vulkan" registry are listed.
 * Where a loader and a Vulkan device exist, a GPU-type device computes the same small matrix
 * product as the CPU test. Each check runs inside in_child and reports through its exit code: 0
 * passes, other numbers name the failing step, and CHILD_SKIP becomes a test skip.
 */
#include "ggml/vulkan_loader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vl = quorvel::ggml::vulkan_loader;

namespace {

using quorvel::testing::CHILD_SKIP;
using quorvel::testing::in_child;

// Scans every registered backend device and counts those of the given type.
int count_of(enum ggml_backend_dev_type type) {
  int n = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == type) ++n;
  return n;
}

TEST(VulkanLoader, WithoutALoaderOnlyTheCpuIsListed) {
  int rc = in_child([] {
    // Set before the first backend query in this child, so that lookup uses the name that cannot
    // be found.
    vl::set_library_name_for_tests("libquorvel-test-no-such-vulkan.so.1");
    if (vl::available()) return 2;
    if (count_of(GGML_BACKEND_DEVICE_TYPE_CPU) != 1) return 3;
    if (count_of(GGML_BACKEND_DEVICE_TYPE_GPU) != 0) return 4;
    if (ggml_backend_reg_by_name("Vulkan") != nullptr) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ggml skips CPU-type Vulkan devices (lavapipe) unless they are named
// visible; with that, the software device computes like a GPU.
TEST(VulkanLoader, SoftwareDeviceComputesAMatrixProduct) {
  if (!vl::available()) GTEST_SKIP() << "no Vulkan loader on this machine";
  int rc = in_child([] {
    // Set before the first device lookup so the backend sees it.
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) return CHILD_SKIP;  // no Vulkan device (no driver installed)
    ggml_backend_t be = ggml_backend_dev_init(dev, nullptr);
    if (!be) return 2;
    // no_alloc is true: the context holds only metadata for up to eight tensors and one graph. The
    // tensor data is placed later in the backend buffer by ggml_backend_alloc_ctx_tensors.
    ggml_init_params ip = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor* bt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    // Each output element is a dot product over K=3. For example, c[0] = 1*7 + 2*9 + 3*11 = 58 and
    // c[3] = 4*8 + 5*10 + 6*12 = 154.
    ggml_tensor* c = ggml_mul_mat(ctx, bt, a);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, c);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    const float av[6] = {1, 2, 3, 4, 5, 6};
    const float btv[6] = {7, 9, 11, 8, 10, 12};
    ggml_backend_tensor_set(a, av, 0, sizeof av);
    ggml_backend_tensor_set(bt, btv, 0, sizeof btv);
    if (ggml_backend_graph_compute(be, g) != GGML_STATUS_SUCCESS) return 3;
    float out[4];
    ggml_backend_tensor_get(c, out, 0, sizeof out);
    const float want[4] = {58, 64, 139, 154};
    for (int i = 0; i < 4; ++i)
      if (std::fabs(out[i] - want[i]) > 1e-3f) return 4;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(be);
    return 0;
  });
  // A child that found no GPU device turns into a skip in the parent rather than a failure.
  if (rc == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device";
  EXPECT_EQ(rc, 0);
}

}  // namespace
