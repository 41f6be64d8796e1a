// The site-sync request: after a restore, one "cmd.site.sync" command on the hub's
// own MQTT broker asks the cloud-bridge app skyrell to synchronise the whole site
// again. Runs on the caller's thread with a transport of its own.
#pragma once

#include "base/env.h"
#include "base/error.h"

// Connects to env.paths.broker_host:broker_port as "stowline" (clean session),
// publishes the command to pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1 at QoS 1, not
// retained, waits 3 seconds on env.clock for the client to deliver it, and
// disconnects. Success means the command was handed to the MQTT client; the
// broker's acknowledgement is not awaited. Fails with the connection error after
// the transport's bounded retries (about 285 seconds of pauses).
[[nodiscard]] base::Error sendSkyrellSync(const base::Env& env);
