#include "base/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "testing/scratch_dir.h"

namespace base {
namespace {

using testing_support::ScratchDir;
using testing_support::WriteFile;

TEST(CpuMaxLimit, ReadsTheQuotaInWholeCpus) {
  const struct {
    const char* contents;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"200000 100000\n", 2},
      {"200000 100000", 2},
      {"150000 100000\n", 2},   // A part of a CPU still needs one more worker.
      {"50000 100000\n", 1},    // Less than one CPU: one worker.
      {"1000 100000\n", 1},
      {"400000 50000\n", 8},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"100000\n", std::nullopt},          // No period.
      {"0 100000\n", std::nullopt},        // No time at all is no quota the kernel takes.
      {"200000 0\n", std::nullopt},
      {"-200000 100000\n", std::nullopt},
      {"2e5 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"200000  100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_EQ(CpuMaxLimit(c.contents), c.cpus);
  }
}

// A fake cgroup v2 tree: the process's group and those above it, each with
// the cpu.max given ("" for none).
class CgroupTree : public ::testing::Test {
 protected:
  void Group(const std::string& path, const std::string& cpu_max) {
    std::filesystem::create_directories(dir_ / ("fs" + path));
    if (!cpu_max.empty()) {
      ASSERT_TRUE(WriteFile(dir_ / ("fs" + path + "/cpu.max"), cpu_max));
    }
  }
  std::optional<unsigned> Limit(const std::string& self_cgroup) {
    EXPECT_TRUE(WriteFile(dir_ / "cgroup", self_cgroup));
    return CgroupCpuLimit(dir_ / "cgroup", dir_ / "fs");
  }
  ScratchDir dir_;
};

TEST_F(CgroupTree, TakesTheTightestQuotaOnTheWayToTheRoot) {
  Group("/system.slice", "300000 100000\n");
  Group("/system.slice/stowline-backup.service", "max 100000\n");
  Group("/system.slice/tight.service", "50000 100000\n");
  Group("/user.slice/free.scope", "");
  EXPECT_EQ(Limit("0::/system.slice/stowline-backup.service\n"), 3u);
  EXPECT_EQ(Limit("0::/system.slice/tight.service\n"), 1u);
  EXPECT_EQ(Limit("0::/user.slice/free.scope\n"), std::nullopt);
  // The v1 lines of a hybrid system are passed over for the unified one.
  EXPECT_EQ(Limit("12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/system.slice/tight.service\n"), 1u);
}

TEST_F(CgroupTree, NoQuotaWithoutTheUnifiedHierarchy) {
  Group("/system.slice", "100000 100000\n");
  EXPECT_EQ(Limit("4:cpu,cpuacct:/system.slice\n"), std::nullopt);  // cgroup v1 only.
  EXPECT_EQ(Limit("0::/\n"), std::nullopt);                          // The root group.
  EXPECT_EQ(Limit("0::/gone.slice/x.service\n"), std::nullopt);      // Nothing mounted there.
  EXPECT_EQ(Limit(""), std::nullopt);
  EXPECT_EQ(CgroupCpuLimit(dir_ / "missing", dir_ / "fs"), std::nullopt);
}

// The affinity is the calling thread's, so a thread of its own narrows it
// without touching the rest of the test binary.
TEST(UsableCpus, FollowsTheAffinityMask) {
  const unsigned all = UsableCpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(std::thread::hardware_concurrency(), 1u));
  unsigned narrowed = 0;
  bool set = false;
  std::thread worker([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(sched_getcpu() < 0 ? 0 : sched_getcpu()), &one);
    set = sched_setaffinity(0, sizeof one, &one) == 0;
    narrowed = UsableCpus();
  });
  worker.join();
  ASSERT_TRUE(set);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace base
