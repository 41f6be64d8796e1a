#include "base/root_side_runner.h"

#include <memory>
#include <mutex>

namespace base {

CommandResult RootSideRunner::RunShell(const std::string& line) {
  if (line.starts_with("sudo -n " + root_side_ + " ")) return root_side_runner_.RunShell(line);
  return others_.RunShell(line);
}

CommandResult RootSideRunner::Run(const std::string& program,
                                  const std::vector<std::string>& args) {
  if (program == "sudo" && args.size() >= 2 && args[0] == "-n" && args[1] == root_side_) {
    return root_side_runner_.Run(program, args);
  }
  return others_.Run(program, args);
}

namespace {

struct RootSideLimits {
  std::mutex mu;
  CommandLimits limits{.run = std::chrono::seconds(300) + kRootSideGrace};  // Guarded by mu.
};

RootSideLimits& TheRootSideLimits() {
  static RootSideLimits* limits = new RootSideLimits();
  return *limits;
}

// A fresh real runner per command, so that each one starts with the limit
// then in force.
class RealRootSide final : public CommandRunner {
 public:
  CommandResult RunShell(const std::string& line) override { return runner()->RunShell(line); }
  CommandResult Run(const std::string& program, const std::vector<std::string>& args) override {
    return runner()->Run(program, args);
  }

 private:
  static std::unique_ptr<CommandRunner> runner() {
    RootSideLimits& real = TheRootSideLimits();
    std::lock_guard<std::mutex> lock(real.mu);
    return NewPosixCommandRunner(real.limits);
  }
};

}  // namespace

CommandRunner& RealRootSideRunner() {
  static CommandRunner* runner = new RealRootSide();
  return *runner;
}

void LimitRootSideCommands(std::chrono::milliseconds configured) {
  RootSideLimits& real = TheRootSideLimits();
  std::lock_guard<std::mutex> lock(real.mu);
  real.limits.run = configured + kRootSideGrace;
}

}  // namespace base
