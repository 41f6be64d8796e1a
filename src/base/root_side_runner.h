// The tool's calls of the root side ("sudo -n ROOT_SIDE VERB ...", either
// form) run with a longer limit than other commands: the root side ends a
// hung tool itself at the configured limit and its line names the tool and
// the limit, so the tool's own limit must come later, or it would end sudo
// first and the root side could only say that it was asked to stop. Every
// other command goes to the runner it wraps unchanged. Calls may come from
// any one thread at a time.
#pragma once

#include <chrono>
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

// The process's runner for the root side's calls: real children, bounded by
// the configured limit last given to LimitRootSideCommands plus
// kRootSideGrace (300 s plus it until then). Never destroyed.
CommandRunner& RealRootSideRunner();
// Safe from any thread.
void LimitRootSideCommands(std::chrono::milliseconds configured);

}  // namespace base
