#include "exec/room.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "errors.h"
#include "exec/backend.h"

namespace {

using quorvel::testing::address_space;
using quorvel::testing::error_text;
using quorvel::testing::in_child;
using quorvel::testing::NOT_THROWN;
namespace backend = quorvel::exec::backend;

constexpr std::uint64_t MiB = 1024 * 1024;

// One graph_room call and what it gives under the cap.
struct Step {
  std::size_t nodes, leafs;
  bool refused;
};

// A graph with more nodes than one checked before (and fewer leafs) needs
// more of some blocks (the graph allocator's records of nodes are larger
// than those of leafs): it is checked, and refused under an address-space
// cap that the first graph fits in. Each sequence runs on a fresh backend.
TEST(GraphRoom, AGraphLargerInEitherDimensionIsChecked) {
  const std::vector<std::vector<Step>> sequences = {
      {{1000000, 10, true}},
      {{10, 1000000, false}, {1000000, 10, true}, {10, 1000000, false}},
      {{10, 1000000, false}, {5, 500000, false}, {1000000, 10, true}},
      {{500000, 10, false}, {10, 1000000, false}, {1000000, 10, true}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    SCOPED_TRACE(s);
    const int rc = in_child([&] {
      backend::Options o;
      o.device = backend::Device::Cpu;
      o.threads = 1;
      const std::shared_ptr<backend::Backend> be = backend::Backend::make(o);
      const rlim_t limit = static_cast<rlim_t>(address_space() + 300 * MiB);
      const rlimit r{limit, limit};
      ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
      for (const Step& step : sequences[s]) {
        SCOPED_TRACE(std::to_string(step.nodes) + " nodes, " + std::to_string(step.leafs) + " leafs");
        const std::string text = error_text([&] { be->graph_room(step.nodes, step.leafs); });
        if (step.refused)
          EXPECT_EQ(text.rfind("internal: out of memory: could not allocate ", 0), 0u) << text;
        else
          EXPECT_EQ(text, NOT_THROWN);
      }
    });
    EXPECT_EQ(rc, 0) << "child exit code (100 + signal when it crashed)";
  }
}

}  // namespace
