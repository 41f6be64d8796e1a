// A command runner for tests: runs nothing, records every call in order, and
// answers each with a scripted reply. Replies come, in this order of
// precedence, from the queue filled by Push (one per call), from the first
// rule added by OnPrefix whose prefix starts the call's text, or else success
// with empty output. A call's text is the shell line, or the program and its
// arguments joined by single blanks. Safe across threads.
//
//   testing_support::FakeCommandRunner runner;
//   runner.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root service stop",
//                   {"", base::Error::New("exit status 1")});
//   base::Env env{.clock = &clock, .runner = &runner};
//   ... EXPECT_EQ(runner.texts(), (std::vector<std::string>{"sudo -n ... service stop x"}));
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/command_runner.h"

namespace testing_support {

class FakeCommandRunner final : public base::CommandRunner {
 public:
  struct Call {
    bool shell = false;             // RunShell (true) or Run (false).
    std::string line;               // RunShell's line.
    std::string program;            // Run's program.
    std::vector<std::string> args;  // Run's arguments.
    // The line, or program and arguments joined by blanks.
    std::string Text() const {
      if (shell) return line;
      std::string text = program;
      for (const std::string& a : args) text += " " + a;
      return text;
    }
  };

  // A reply that ends with `status` the way the real runner reports it.
  static base::CommandResult Exit(int status, std::string output = "") {
    base::CommandResult r;
    r.output = std::move(output);
    if (status != 0) r.error = base::Error::New("exit status " + std::to_string(status));
    return r;
  }

  // Queues a reply for the next call that finds the queue non-empty.
  void Push(base::CommandResult reply) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(reply));
  }

  // Answers every call whose text starts with `prefix` (first matching rule wins).
  void OnPrefix(std::string prefix, base::CommandResult reply) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.emplace_back(std::move(prefix), std::move(reply));
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Text() of every call, in order.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.Text());
    return out;
  }

  base::CommandResult RunShell(const std::string& line) override {
    Call c;
    c.shell = true;
    c.line = line;
    return Record(std::move(c));
  }

  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    Call c;
    c.program = program;
    c.args = args;
    return Record(std::move(c));
  }

 private:
  base::CommandResult Record(Call call) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = call.Text();
    calls_.push_back(std::move(call));
    if (!queue_.empty()) {
      base::CommandResult r = std::move(queue_.front());
      queue_.erase(queue_.begin());
      return r;
    }
    for (const auto& [prefix, reply] : rules_) {
      if (text.starts_with(prefix)) return reply;
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;                                      // Guarded by mu_.
  std::vector<base::CommandResult> queue_;                       // Guarded by mu_.
  std::vector<std::pair<std::string, base::CommandResult>> rules_;  // Guarded by mu_.
};

}  // namespace testing_support
