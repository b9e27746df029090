// mqtt_face.h - velad's MQTT face: every board's state published to a
// broker (retained, QoS 1), commands taken from it, and Home Assistant's
// discovery messages (mqtt_topics.h has the topics and payloads,
// mqtt_config.h the `mqtt:` section).
//
// Nothing here holds up a board or another face:
//   - the core's observers only copy into a per-board table of latest values
//     (one slot per topic) and wake the publisher;
//   - the publisher thread publishes what changed while velad is connected,
//     with at most kInFlight messages awaiting the broker's acknowledgement;
//     while the broker is away nothing is queued, and at every (re)connect
//     velad subscribes again and publishes every state topic afresh (and the
//     discovery messages, again whenever `DISCOVERY/status` says online);
//   - commands arrive on the network thread, which only folds them into the
//     port's pending write (mqtt_topics.h: PendingPort) and wakes the
//     board's command worker, so that the last valid command of a burst is
//     always carried out and the network thread never waits for the board;
//   - the network thread is velad's own, running libmosquitto's loop, with a
//     back-off between connection attempts that a stop cuts short.
// A refused command (a port that is not an output, a bad payload, a retained
// command) changes nothing and is logged at most once per topic per minute.
#pragma once

#include <memory>

#include "core/face.h"

namespace velad {

// The face for the `mqtt:` section (built only when the section is there).
std::unique_ptr<Face> make_mqtt_face(const Config &config, Server &server);

}  // namespace velad
