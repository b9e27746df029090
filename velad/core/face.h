// face.h - how a face (a way for programs to use the boards: the board
// protocol, MQTT, HTTP) plugs into velad.
//
// A face lives in a folder of its own (velad/NAME/) and includes headers of
// the core and of that folder only. One with a section of its own in the
// configuration file adds there:
//   - a FaceConfig subclass and a SectionParser that reads its section with
//     the ConfigReader's helpers (every error "FILE:LINE: what is wrong";
//     unknown keys are errors), checking anything that a start would refuse,
//     so that --check-config refuses it too;
//   - a Face subclass and a FaceMaker that builds it from the Config and the
//     Server;
// and one line in the table of face_kinds() (velad/faces.cpp). The protocol
// face has no section of its own (its listeners are the boards' `listen`
// keys) and is always built: always_built_faces(), in the same file. The core
// names no face: the faces stand on it, and that file joins them.
//
// A face reaches the boards through the Server's BoardCores only: calls on
// threads of its own, observers that copy and return (board_core.h). What it
// knows of the other faces (their clients, for one) it learns there too.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"

namespace YAML {
class Node;
}

namespace velad {

class Server;

class Face {
   public:
    virtual ~Face() = default;
    // Opens what the face serves on (listeners, connections). False, with
    // *error set to one line, when it cannot; velad then exits with status 1.
    // Called once, after every BoardCore has started.
    virtual bool start(std::string *error) = 0;
    // The first step of a stop: take no new client and carry out no new
    // command (clients may stay connected). Cheap and non-blocking.
    virtual void quiesce() {}
    // Closes every client, ends the face's threads and makes no more calls
    // into the cores. Within about a second: a call in flight ends within
    // the board's time-out.
    virtual void stop() = 0;
};

// Reads the face's section (the value of its top-level key). `config` holds
// everything else already read and checked, the boards included. Throws
// ConfigError through the reader's fail().
using SectionParser = std::shared_ptr<const FaceConfig> (*)(const YAML::Node &section,
                                                            const ConfigReader &reader,
                                                            const Config &config);
// Builds the face; nothing runs before start().
using FaceMaker = std::unique_ptr<Face> (*)(const Config &config, Server &server);

struct FaceKind {
    std::string_view section;  // top-level key, e.g. "mqtt"
    SectionParser parse;
    FaceMaker make;  // built only when the section is present
};

// Every face with a section, in start order.
std::span<const FaceKind> face_kinds();
// The faces built whatever the configuration holds, in start order, before
// those of face_kinds().
std::span<const FaceMaker> always_built_faces();

}  // namespace velad
