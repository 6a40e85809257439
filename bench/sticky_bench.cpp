// Times the sticky input cache's check of an unchanged input against the
// upload it saves, per MiB of input, on every ggml backend the registry
// lists (the CPU, and a Vulkan device when one is visible: lavapipe needs
// GGML_VK_VISIBLE_DEVICES=0).
//
//   quorvel_bench_sticky [--mib 4,64] [--iterations N]
//
// check: a lookup of an input whose bytes equal the kept copy's (a hit:
// the input compared byte for byte with the copy in host memory, or with
// the host copy kept beside a device copy). upload: ggml_backend_tensor_set
// of the same bytes into a tensor on that backend, what every call pays
// without the cache. Medians over the iterations, after one warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "cli.h"
#include "exec/backend.h"
#include "exec/sticky.h"

namespace {

template <typename F>
double median_ms(int iterations, F&& f) {
  f();
  std::vector<double> t;
  for (int k = 0; k < iterations; ++k) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  const std::size_t n = t.size();
  return n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quorvel_bench_sticky: %s\nusage: quorvel_bench_sticky [--mib 4,64] [--iterations N]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> mibs = {4, 64};
  int iterations = 20;
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string opt = argv[k];
      if (opt != "--mib" && opt != "--iterations") usage("unknown option " + opt);
      if (k + 1 >= argc) usage("missing value for " + opt);
      const std::string v = argv[++k];
      if (opt == "--mib") mibs = qvx::cli::counts(opt, v, 1);
      else iterations = qvx::cli::count(opt, v, 1);
    }
  } catch (const qvx::cli::Refused& e) {
    usage(e.what());
  }
  quorvel::exec::backend::load_backends_once();
  std::printf("%-28s %8s %14s %14s %14s\n", "backend", "MiB", "check ms/MiB", "upload ms/MiB", "check/upload");
  for (std::size_t d = 0; d < ggml_backend_dev_count(); ++d) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(d);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_CPU && type != GGML_BACKEND_DEVICE_TYPE_GPU &&
        type != GGML_BACKEND_DEVICE_TYPE_IGPU)
      continue;
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    if (backend == nullptr) continue;
    const std::string name = std::string(ggml_backend_name(backend)) + " (" + ggml_backend_dev_description(dev) + ")";
    for (const int m : mibs) {
      const auto mib = static_cast<std::size_t>(m);
      const std::size_t n = mib * 1024 * 1024 / sizeof(float);
      std::vector<float> values(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = 0.5f + static_cast<float>(i % 4099);
      const std::vector<std::size_t> shape = {n / 1024, 1024};
      quorvel::exec::sticky::Sticky cache;
      if (!cache.get_raw(backend, "x", shape, values)) continue;
      const double check = median_ms(iterations, [&] { cache.get_raw(backend, "x", shape, values); });
      // The upload target: a tensor of the same shape in a buffer of its own.
      ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
      ggml_context* ctx = ggml_init(params);
      ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, static_cast<std::int64_t>(n / 1024));
      ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
      if (buf == nullptr) {
        ggml_free(ctx);
        continue;
      }
      const double upload = median_ms(iterations, [&] {
        ggml_backend_tensor_set(t, values.data(), 0, n * sizeof(float));
        ggml_backend_synchronize(backend);
      });
      ggml_backend_buffer_free(buf);
      ggml_free(ctx);
      std::printf("%-28s %8zu %14.4f %14.4f %14.2f\n", name.substr(0, 28).c_str(), mib, check / mib, upload / mib,
                  check / upload);
    }
    ggml_backend_free(backend);
  }
  return 0;
}
