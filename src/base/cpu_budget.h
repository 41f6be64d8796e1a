// How many CPUs this process may keep busy: those of its affinity mask, fewer
// when its control group (cgroup v2) or one above it sets a CPU quota, never
// more than the machine has. A systemd unit narrows both (CPUAffinity=,
// CPUQuota=), and the machine's count ignores them. Reads only files and the
// calling thread's affinity; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The whole CPUs that the text of a cgroup v2 "cpu.max" file allows: its quota
// over its period ("200000 100000" is 2), rounded up and at least 1. nullopt
// for no quota ("max ...") and for text that is not one.
[[nodiscard]] std::optional<unsigned> CpuMaxLimit(std::string_view contents);

// The tightest cpu.max quota on the way from the process's cgroup v2 group,
// as `self_cgroup` (the format of /proc/self/cgroup) names it, up to the root
// of the hierarchy mounted at `cgroup_root`. nullopt when no group on the way
// sets one, or the files are not there (cgroup v1, no such mount).
[[nodiscard]] std::optional<unsigned> CgroupCpuLimit(const std::string& self_cgroup,
                                                     const std::string& cgroup_root);

// The CPUs of the calling thread's affinity mask, bounded by the cgroup quota
// of /proc/self/cgroup under /sys/fs/cgroup and by
// std::thread::hardware_concurrency(); at least 1.
[[nodiscard]] unsigned UsableCpus();

}  // namespace base
