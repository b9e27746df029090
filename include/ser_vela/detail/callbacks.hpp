// Internal to the C++ interface (part of ser_vela.hpp; include that header):
// the state behind Board::on_event and Board::on_link. The C library holds a
// pointer to it as callback data and calls the static trampolines here on its
// own threads; nothing may unwind into C.
#ifndef SER_VELA_DETAIL_CALLBACKS_HPP
#define SER_VELA_DETAIL_CALLBACKS_HPP

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "ser_vela.h"
#include "ser_vela/types.hpp"

/// @cond INTERNAL
namespace vela {
namespace detail {

// The first exception thrown by a callback and not yet taken.
struct ExceptionSlot {
    std::mutex lock;
    std::exception_ptr error;

    void keep(std::exception_ptr thrown) noexcept {
        std::lock_guard<std::mutex> guard(lock);
        if (!error) error = std::move(thrown);
    }

    std::exception_ptr take() noexcept {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(error, nullptr);
    }
};

// The event callback.
struct EventState {
    std::mutex config;                   // serialises on_event
    std::function<void(Event)> handler;  // written only while no C handler is installed
    bool installed = false;              // guarded by `config`

    // The state whose handler runs on this thread, if any: on_event called
    // from the handler must fail at once instead of waiting for `config`,
    // which a removal in progress holds while it waits for this thread.
    static EventState *&running() noexcept {
        thread_local EventState *state = nullptr;
        return state;
    }
};

// The link callback. The C handler, once installed, stays until close and
// calls whatever `handler` holds; replacing it only swaps the function
// under `call`, so on_link never calls into the library while holding a
// lock that the library's threads wait for.
struct LinkState {
    std::mutex config;                  // serialises installing the C handler
    bool installed = false;             // guarded by `config`
    std::mutex call;                    // held while `handler` runs or changes
    std::function<void(bool)> handler;  // guarded by `call`

    // The state whose handler runs on this thread, if any: on_link from the
    // handler would wait for itself.
    static LinkState *&running() noexcept {
        thread_local LinkState *state = nullptr;
        return state;
    }
};

// Everything the callbacks use, owned by the Board through a unique_ptr so
// that its address, which the C library holds as callback data, survives
// moves.
struct CallbackState {
    EventState events;
    LinkState links;
    ExceptionSlot errors;

    // Runs on the event thread; nothing may unwind into the C library.
    static void on_event(int id, int value, void *data) noexcept {
        auto *state = static_cast<CallbackState *>(data);
        EventState::running() = &state->events;
        try {
            state->events.handler(Event{id, value});
        } catch (...) {
            state->errors.keep(std::current_exception());
        }
        EventState::running() = nullptr;
    }

    // Runs on the event thread or a link thread of the library.
    static void on_link(ser_vela_board *, int up, void *data) noexcept {
        auto *state = static_cast<CallbackState *>(data);
        LinkState::running() = &state->links;
        try {
            std::lock_guard<std::mutex> guard(state->links.call);
            if (state->links.handler) state->links.handler(up != 0);
        } catch (...) {
            state->errors.keep(std::current_exception());
        }
        LinkState::running() = nullptr;
    }
};

}  // namespace detail
}  // namespace vela
/// @endcond

#endif  // SER_VELA_DETAIL_CALLBACKS_HPP
