/*
 * Routes each command by its own text to one of two runners that differ only in their time limit,
 * and passes the result back untouched. NewRealRunner bundles both real runners with the router,
 * so a caller holds a single CommandRunner.
 */
#include "base/root_side_runner.h"

#include <memory>
#include <utility>

namespace base {

CommandResult RootSideRunner::RunShell(const std::string& line) {
  // The space after the path ends the match at a whole word: with root side "/x/root", "sudo -n
  // /x/root2 stop" goes to the others.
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

// The two real runners and the router between them, as one.
class RealRunner final : public CommandRunner {
 public:
  // With 30 s configured, a root side call may take 45 s and another command 30 s.
  RealRunner(std::string root_side, std::chrono::milliseconds configured)
      : others_(NewPosixCommandRunner({.run = configured})),
        root_side_(NewPosixCommandRunner({.run = configured + kRootSideGrace})),
        router_(*others_, *root_side_, std::move(root_side)) {}

  CommandResult RunShell(const std::string& line) override { return router_.RunShell(line); }
  CommandResult Run(const std::string& program, const std::vector<std::string>& args) override {
    return router_.Run(program, args);
  }

 private:
  // Both runners stand before router_, which keeps references to them: members are built in this
  // order and destroyed in reverse.
  const std::unique_ptr<CommandRunner> others_;
  const std::unique_ptr<CommandRunner> root_side_;
  RootSideRunner router_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewRealRunner(std::string root_side,
                                             std::chrono::milliseconds configured) {
  return std::make_unique<RealRunner>(std::move(root_side), configured);
}

}  // namespace base
