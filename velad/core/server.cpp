/*
 * Owns the board cores and the faces and runs them up and down in order. Faces are built in
 * registry order: the always-built ones first, then each kind whose section is present. start
 * opens every core, then the faces one by one. stop undoes this in four phases and touches only
 * the faces counted in started_faces_.
 */
#include "core/server.h"

#include <thread>

namespace velad {

Server::Server(const Config &config) : config_(config) {
    for (const BoardConfig &board : config_.boards)
        boards_.push_back(std::make_unique<BoardCore>(board));
    for (FaceMaker make : always_built_faces()) add_face(make(config_, *this));
    for (const FaceKind &kind : face_kinds()) {
        if (config_.faces.count(kind.section) != 0) add_face(kind.make(config_, *this));
    }
}

Server::~Server() { stop(); }

void Server::add_face(std::unique_ptr<Face> face) {
    if (face != nullptr) faces_.push_back(std::move(face));
}

BoardCore *Server::board(std::string_view name) const {
    for (const auto &core : boards_) {
        if (core->name() == name) return core.get();
    }
    return nullptr;
}

bool Server::start(std::string *error) {
    for (auto &core : boards_) core->start();
    for (auto &face : faces_) {
        if (!face->start(error)) {
            stop();
            return false;
        }
        // Counted only after success, so stop skips a face that failed to start.
        ++started_faces_;
    }
    return true;
}

namespace {

// Runs `step` on every board at once: a board that takes its time-out holds
// up none of the others.
template <class Step>
void on_every_board(const std::vector<std::unique_ptr<BoardCore>> &boards, Step step) {
    std::vector<std::thread> threads;
    threads.reserve(boards.size());
    // step and core are captured by reference; joining every thread before returning keeps both
    // valid while the threads use them.
    for (const auto &core : boards) threads.emplace_back([&step, &core] { step(*core); });
    for (std::thread &thread : threads) thread.join();
}

}  // namespace

void Server::stop() {
    // A failed start has already stopped, so the destructor's later call returns here.
    if (stopped_) return;
    stopped_ = true;
    for (size_t i = 0; i < started_faces_; ++i) faces_[i]->quiesce();
    on_every_board(boards_, [](BoardCore &core) { core.write_safe_values(); });
    for (size_t i = started_faces_; i-- > 0;) faces_[i]->stop();
    on_every_board(boards_, [](BoardCore &core) { core.stop(); });
}

}  // namespace velad
