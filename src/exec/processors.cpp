/*
 * Works out how many processors the process may use: the CPUs in its scheduler affinity mask,
 * lowered to its cgroup's CPU limit when one is set. The limit is found by reading
 * /proc/self/cgroup and, for each cgroup v2 entry or v1 entry with the cpu controller, the quota
 * and period files of that cgroup and of every ancestor up to the root. The smallest whole-CPU
 * limit found wins. Files that cannot be read or parsed are skipped rather than treated as errors.
 */
#include "exec/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::exec::processors {

namespace {

// The decimal count in `v` (ASCII blanks around it ignored), if it is one
// and fits in 64 bits.
std::optional<std::uint64_t> count(std::string_view v) {
  // Blanks are the space and '\t' through '\r', which covers the newline ending a value read from
  // a file.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // An empty string, a sign, trailing text or a value past 64 bits all give nothing.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<unsigned> affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The CPU limit of the process's cgroup (quota / period, at least 1), looking
// at its own cgroup and every ancestor; nothing when unlimited or unknown.
std::optional<unsigned> cgroup_limit() {
  const auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<unsigned> best;
  const auto consider = [&](std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return;
    // Example: quota 150000 over period 100000 gives 1, and quota 50000 gives 0, which is raised
    // to 1.
    const std::uint64_t n = std::max<std::uint64_t>(quota / period, 1);
    const unsigned u = static_cast<unsigned>(std::min<std::uint64_t>(n, UINT_MAX));
    if (!best || u < *best) best = u;
  };
  std::istringstream lines(*self);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string hier = line.substr(0, c1);
    const std::string ctrls = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    // A v2 entry has hierarchy id 0 and an empty controller list.
    const bool v2 = hier == "0" && ctrls.empty();
    bool v1_cpu = false;
    for (std::size_t p = 0; p <= ctrls.size();) {
      const auto q = std::min(ctrls.find(',', p), ctrls.size());
      if (ctrls.substr(p, q - p) == "cpu") v1_cpu = true;
      p = q + 1;
    }
    if (!v2 && !v1_cpu) continue;
    while (true) {
      if (v2) {
        if (const auto m = read_file("/sys/fs/cgroup" + path + "/cpu.max")) {
          std::istringstream in(*m);
          std::string q, per;
          in >> q >> per;
          // "max" means this level sets no quota.
          if (q != "max") {
            const auto qq = count(q), pp = count(per);
            if (qq && pp) consider(*qq, *pp);
          }
        }
      } else {
        // The v1 cpu controller may be mounted under either directory; the first one with both
        // files readable is used.
        for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
          const auto q = read_file(std::string(root) + path + "/cpu.cfs_quota_us");
          const auto per = read_file(std::string(root) + path + "/cpu.cfs_period_us");
          if (!q || !per) continue;
          // An unlimited v1 quota is written as -1, which count rejects, so that level adds no
          // limit.
          const auto qq = count(*q), pp = count(*per);
          if (qq && pp) consider(*qq, *pp);
          break;
        }
      }
      // Climbs one level per pass: "/a/b" becomes "/a", then "/", and the loop stops after reading
      // the root.
      if (path.empty() || path == "/") break;
      const auto slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

std::optional<unsigned> available_parallelism() {
  auto n = affinity_count();
  // Without an affinity count nothing is returned, even when a cgroup limit exists.
  if (!n) return std::nullopt;
  if (const auto limit = cgroup_limit()) n = std::min(*n, *limit);
  return n;
}

}  // namespace quorvel::exec::processors
