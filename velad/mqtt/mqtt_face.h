// mqtt_face.h - velad's MQTT face: every board's state published to a
// broker (retained, QoS 1), commands taken from it, and Home Assistant's
// discovery messages (mqtt_topics.h has the topics and payloads,
// mqtt_config.h the `mqtt:` section).
//
// Nothing here holds up a board or another face:
//   - the core's observers only copy into a per-board table of latest values
//     (one slot per topic) and wake the network thread through an eventfd
//     (one write per wake-up, never blocking);
//   - the network thread alone owns the client: it polls the client's socket
//     and the eventfd, publishes what changed right there (libmosquitto,
//     not threaded, writes it to the socket at once, without blocking), and
//     reads, writes and keeps the connection alive itself. At most kInFlight
//     messages await the broker's acknowledgement; the rest stay in the
//     tables, folded into their latest values. While the broker is away
//     nothing is queued, and at every (re)connect velad subscribes again and
//     publishes every state topic afresh (and the discovery messages, again
//     whenever `DISCOVERY/status` says online);
//   - commands arrive on the network thread, which only folds them into the
//     port's pending write (mqtt_topics.h: PendingPort) and wakes the
//     board's command worker, so that the last valid command of a burst is
//     always carried out and the network thread never waits for the board;
//   - between connection attempts the network thread backs off (0.25 s,
//     doubling to 10 s), a stop cutting the pause short.
// A refused command (a port that is not an output, a bad payload, a retained
// command) changes nothing and is logged at most once per topic per minute.
#pragma once

#include <memory>

#include "core/face.h"

namespace velad {

// The face for the `mqtt:` section (built only when the section is there).
std::unique_ptr<Face> make_mqtt_face(const Config &config, Server &server);

}  // namespace velad
