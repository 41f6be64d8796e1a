// The fixed places of a hub: files at fixed paths, the tools' device, the local
// broker, the cloud's trust settings and the time limits on reaching the core
// service and the cloud. Production code uses the defaults;
// tests and the simulated hub's unit tests hand in a copy that points into a
// temporary folder or at a loopback port chosen at run time.
#pragma once

#include <chrono>
#include <string>

namespace base {

// The maker's cloud service, used when the hub file names none. No slash at its end.
inline constexpr char kDefaultCloudRootURL[] = "https://api.zelvano.com";

// The configuration file, which the tool and its root side read both (the root
// side only when it is root's alone).
inline constexpr char kConfigFile[] = "/etc/zelvano/stowline/config.json";

// The only user that may run the tool.
inline constexpr char kExpectedUser[] = "zv-stowline";

// How long reaching the core service may take in all: every dial attempt with
// its TCP connect and WebSocket handshake, and the pauses between attempts.
// Services may be stopped while it is reached, so the wait must end.
inline constexpr std::chrono::seconds kCoreServiceConnectLimit{60};
// The cloud transfers: making the connection (TLS included) may take
// kCloudConnectLimit; a transfer that averages fewer than
// kCloudStallBytesPerSecond over kCloudStallLimit (waiting for the answer
// included) is too slow to finish and is given up: a peer that trickles must
// not hold the run and its lock.
inline constexpr std::chrono::seconds kCloudConnectLimit{30};
inline constexpr std::chrono::seconds kCloudStallLimit{60};
inline constexpr long kCloudStallBytesPerSecond = 1024;

struct HubPaths {
  // The tool's configuration file (JSON object).
  std::string config_file = kConfigFile;
  // The hub's own description file; only "cloud_api_root_url" is read.
  std::string hub_file = "/var/lib/zelvano/hub/hub.json";
  // dpkg's package database.
  std::string dpkg_status = "/var/lib/dpkg/status";
  // Where a downloaded archive is saved.
  std::string download_dir = "/var/lib/zelvano/stowline";
  // The root side: everything that needs root goes through it, as
  // "sudo -n <root_side> VERB ARGS..." (the only command the sudo rule allows).
  std::string root_side = "/usr/libexec/stowline/stowline-root";
  // The Z-Wave controller's serial device, handed to the Z-Wave tools.
  std::string zwave_device = "/dev/zelvano/Z-Wave";
  // The hub's local MQTT broker.
  std::string broker_host = "127.0.0.1";
  int broker_port = 1883;
  // A CA bundle to trust for the cloud instead of the system's trust store.
  // Empty in production: the system store is used.
  std::string cloud_ca_file;
  // The time limits above; tests shorten them.
  std::chrono::nanoseconds core_connect_limit = kCoreServiceConnectLimit;
  std::chrono::milliseconds cloud_connect_limit = kCloudConnectLimit;
  std::chrono::seconds cloud_stall_limit = kCloudStallLimit;
};

// The production defaults. Never destroyed.
const HubPaths& DefaultHubPaths();

}  // namespace base
