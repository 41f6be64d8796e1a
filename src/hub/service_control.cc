#include "hub/service_control.h"

#include <chrono>

#include "base/env.h"
#include "base/stop_signal.h"
#include "base/strings.h"
#include "logger/logging.h"

namespace hub {
namespace {

constexpr char kTag[] = "util";

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// Exit status 0 with one of these words in the output still means the
// service did not change state.
bool ServiceOutputFailed(const std::string& output) {
  return ContainsAny(output, {"error", "failed", "Failed"});
}

base::CommandResult LogResult(base::CommandResult result) {
  logger::Debug(kTag, result.output);
  if (!result.error.ok()) {
    logger::Error(kTag, result.error);
  } else if (ContainsAny(result.output,
                         {"error", "failed", "Failed", "exit status", "permission denied"})) {
    logger::Error(kTag, result.output);
  }
  return result;
}

base::Error ControlService(bool start, const std::string& name, const std::string& init,
                     const base::Env& env) {
  // A service the run stops is on the disk as stopped first, so that a run
  // killed at any instant after the stop leaves a record of it to mend.
  if (!start && env.journal != nullptr) {
    if (base::Error e = env.journal->ServiceStopping(name, init); !e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  // A start mends a stop, so one that a stop signal cut short runs once more,
  // now in full (the signal has been taken).
  const bool may_be_cut = base::StopSignal() == 0 || base::StopPending();
  // The name may come from a run journal: it goes to the program as one
  // argument, never through a shell.
  const ServiceCommand command = serviceCommand(start, name, init, env.paths.root_side);
  base::CommandResult result = env.runner->Run(command.program, command.args);
  if (start && !result.error.ok() && may_be_cut && base::StopSignal() != 0) {
    logger::Error(kTag, result.error);
    result = env.runner->Run(command.program, command.args);
  }
  if (!result.error.ok()) {
    logger::Error(kTag, result.error);
    return result.error;
  }
  if (ServiceOutputFailed(result.output)) {
    base::Error e = base::Error::New("Service " + name + (start ? " couldn't be started!" : " couldn't be stopped!"));
    logger::Error(kTag, e);
    return e;
  }
  if (start && env.journal != nullptr) env.journal->ServiceStarted(name);
  return base::Error();
}

}  // namespace

base::CommandResult ExecuteCommand(const std::string& line, const base::Env& env) {
  logger::Debug(kTag, line);
  return LogResult(env.runner->RunShell(line));
}

base::CommandResult ExecuteCommand(const std::string& program, const std::vector<std::string>& args,
                             const base::Env& env) {
  std::string shown = program;
  for (const std::string& a : args) shown += " " + a;
  logger::Debug(kTag, shown);
  return LogResult(env.runner->Run(program, args));
}

ServiceCommand serviceCommand(bool start, const std::string& name, const std::string& init,
                              const std::string& root_side) {
  const char* verb = start ? "start" : "stop";
  ServiceCommand command = init == "systemd"
                               ? ServiceCommand{"/bin/systemctl", {verb, name + ".service"}}
                               : ServiceCommand{"sudo", {"-n", root_side, "service", verb, name}};
  // The log shows it as the one line it would be.
  logger::Debug(kTag, command.program + " " + base::JoinText(command.args, " "));
  return command;
}

std::string getCommand(bool start, const std::string& name, const std::string& init,
                       const std::string& root_side) {
  const ServiceCommand command = serviceCommand(start, name, init, root_side);
  return command.program + " " + base::JoinText(command.args, " ");
}

base::Error StopService(const std::string& name, const std::string& init, const base::Env& env) {
  return ControlService(false, name, init, env);
}

base::Error StartService(const std::string& name, const std::string& init, const base::Env& env) {
  return ControlService(true, name, init, env);
}

base::Error StopZipGateway(const base::Env& env) {
  base::Error e = StopService("dunmire", "daemontools", env);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  e = StopService("zipgateway", "daemontools", env);
  if (!e.ok()) {
    // zipgateway still runs, so its adapter must not be left down: the caller
    // treats the pair as untouched.
    if (base::Error restart = StartService("dunmire", "daemontools", env); !restart.ok()) {
      logger::Error(kTag, restart);
    }
    logger::Error(kTag, e);
    return e;
  }
  env.clock->SleepFor(std::chrono::seconds(5));
  return base::Error();
}

base::Error StartZipGateway(const base::Env& env) {
  base::Error e = StartService("zipgateway", "daemontools", env);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  // zipgateway needs time to open the controller before its adapter connects,
  // also when the run is ending on a signal.
  env.clock->SleepFully(std::chrono::seconds(10));
  e = StartService("dunmire", "daemontools", env);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  return base::Error();
}

}  // namespace hub
