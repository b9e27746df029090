// server.h - velad's boards and faces, started and stopped in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/board_core.h"
#include "core/config.h"
#include "core/face.h"

namespace velad {

class Server {
   public:
    // Builds a core for every board and every face (the protocol face, and
    // each face whose section is present). Nothing runs yet.
    explicit Server(const Config &config);
    ~Server();  // stop()
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const Config &config() const { return config_; }
    const std::vector<std::unique_ptr<BoardCore>> &boards() const { return boards_; }
    // The board of that name, or null.
    BoardCore *board(std::string_view name) const;

    // Starts every core (boards open in the background), then every face.
    // False, with *error set, when a face cannot start; what started is
    // stopped again.
    bool start(std::string *error);
    // In order: faces take no new work, every board writes its `safe`
    // values, faces close their clients, boards close (all at once).
    // Idempotent.
    void stop();

   private:
    void add_face(std::unique_ptr<Face> face);

    const Config config_;
    std::vector<std::unique_ptr<BoardCore>> boards_;
    std::vector<std::unique_ptr<Face>> faces_;
    size_t started_faces_ = 0;
    bool stopped_ = false;
};

}  // namespace velad
