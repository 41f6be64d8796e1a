#include "base/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/file_io.h"

namespace base {
namespace {

std::optional<uint64_t> ParseCount(std::string_view text) {
  uint64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The affinity mask's CPUs. The mask is sized for the kernel's CPU count,
// which may exceed the fixed cpu_set_t, so it grows until the call fits.
std::optional<unsigned> AffinityCount() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) {
      CPU_FREE(s);
    });
    if (set == nullptr) return std::nullopt;
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(bytes, set.get()));
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view contents) {
  while (!contents.empty() && (contents.back() == '\n' || contents.back() == ' ')) {
    contents.remove_suffix(1);
  }
  const size_t space = contents.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = contents.substr(0, space);
  const std::optional<uint64_t> period = ParseCount(contents.substr(space + 1));
  if (!period || *period == 0 || quota_text == "max") return std::nullopt;
  const std::optional<uint64_t> quota = ParseCount(quota_text);
  if (!quota || *quota == 0) return std::nullopt;
  // A quota of 1.5 periods still keeps two CPUs busy part of the time; the
  // workers wait out the throttled rest.
  const uint64_t whole = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<uint64_t>(whole, 1u << 20));
}

std::optional<unsigned> CgroupCpuLimit(const std::string& self_cgroup,
                                       const std::string& cgroup_root) {
  Result<std::string> text = ReadWholeFile(self_cgroup);
  if (!text) return std::nullopt;
  // The unified hierarchy's line is "0::<path>"; v1 lines name controllers.
  std::string_view rest = *text;
  std::string group;
  bool found = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("0::")) {
      group = std::string(line.substr(3));
      found = true;
      break;
    }
  }
  if (!found || !group.starts_with("/")) return std::nullopt;
  std::optional<unsigned> tightest;
  // A quota on any group above ours bounds us too; the root group has none.
  for (;;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    if (group == "/") break;
    if (Result<std::string> max = ReadWholeFile(cgroup_root + group + "/cpu.max"); max) {
      if (std::optional<unsigned> limit = CpuMaxLimit(*max); limit) {
        tightest = std::min(tightest.value_or(*limit), *limit);
      }
    }
    group.erase(group.rfind('/'));
    if (group.empty()) break;
  }
  return tightest;
}

unsigned UsableCpus() {
  unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
  if (std::optional<unsigned> affinity = AffinityCount(); affinity && *affinity > 0) {
    cpus = std::min(cpus, *affinity);
  }
  if (std::optional<unsigned> quota = CgroupCpuLimit("/proc/self/cgroup", "/sys/fs/cgroup"); quota) {
    cpus = std::min(cpus, *quota);
  }
  return std::max(cpus, 1u);
}

}  // namespace base
