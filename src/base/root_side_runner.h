// The tool's calls of the root side ("sudo -n ROOT_SIDE VERB ...", either
// form) run with a longer limit than other commands: the root side ends a
// hung tool itself at the configured limit and its line names the tool and
// the limit, so the tool's own limit must come later, or it would end sudo
// first and the root side could only say that it was asked to stop. Every
// other command goes to the runner it wraps unchanged. Calls may come from
// any one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/command_runner.h"

namespace base {

// Beyond the configured limit: the root side's own grace between SIGTERM and
// SIGKILL for its tool (5 s), and time for its line and its exit.
inline constexpr std::chrono::seconds kRootSideGrace{15};

class RootSideRunner final : public CommandRunner {
 public:
  // `others` and `root_side_runner` must outlive this runner.
  RootSideRunner(CommandRunner& others, CommandRunner& root_side_runner, std::string root_side)
      : others_(others), root_side_runner_(root_side_runner), root_side_(std::move(root_side)) {}

  CommandResult RunShell(const std::string& line) override;
  CommandResult Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  CommandRunner& others_;
  CommandRunner& root_side_runner_;
  const std::string root_side_;
};

// A run's real runner: real children, each bounded by `configured`, and the
// calls of the root side at `root_side` by `configured` plus kRootSideGrace.
// It owns both real runners.
std::unique_ptr<CommandRunner> NewRealRunner(std::string root_side,
                                             std::chrono::milliseconds configured);

}  // namespace base
