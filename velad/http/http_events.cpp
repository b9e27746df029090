/*
 * Keeps the latest value of each board's link, ports and analog channels in one flat slot table,
 * and fans each change out to every open stream's own per-slot table under one mutex. Observers
 * call the setters, which store a value, stamp it with a fresh hub-wide sequence number and wake
 * waiting streams; seed fills only slots no observer has told. A stream's worker calls wait, then
 * take_batch, which copies and clears its pending entries under the lock and formats them outside
 * it, oldest change first. stop wakes every waiter so that wait returns stopped.
 */
#include "http/http_events.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace velad {

EventHub::EventHub(std::vector<std::string> board_names, size_t max_streams)
    : boards_(std::move(board_names)),
      max_streams_(max_streams),
      slots_(boards_.size() * kSlotsPerBoard) {
    // Every link is known from the start: down until a board says otherwise.
    for (size_t board = 0; board < boards_.size(); ++board) slots_[link_slot(board)].value = 0;
}

EventHub::~EventHub() { stop(); }

void EventHub::store(size_t slot, int value) {
    Slot &s = slots_[slot];
    s.value = value;
    // One counter for all slots orders changes across items; it starts at 1, which leaves 0 free
    // to mean "nothing pending" in a stream's table.
    s.seq = ++last_seq_;
    s.told = true;
    // Overwrites rather than queues: a stream that has not taken a batch keeps one entry per slot,
    // carrying the newest sequence.
    for (Stream *stream : streams_) stream->pending_[slot] = s.seq;
    wake_.notify_all();
}

void EventHub::set_link(size_t board, bool up) {
    std::lock_guard<std::mutex> hold(lock_);
    store(link_slot(board), up ? 1 : 0);
}

void EventHub::set_port(size_t board, int port, int value) {
    if (port < 1 || port > kPorts) return;
    std::lock_guard<std::mutex> hold(lock_);
    const size_t slot = port_slot(board, port);
    // No change means no event, but the slot is still marked told so that a later seed cannot
    // replace the observer's newer word.
    if (slots_[slot].value == value) {
        slots_[slot].told = true;
        return;
    }
    store(slot, value);
}

void EventHub::set_analog(size_t board, int channel, int value) {
    if (channel < 0 || channel >= kChannels) return;
    std::lock_guard<std::mutex> hold(lock_);
    store(analog_slot(board, channel), value);
}

void EventHub::seed(size_t board, const CoreSnapshot &snapshot) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto fill = [&](size_t slot, int value) {
        Slot &s = slots_[slot];
        // fill updates only the hub's slot, not any stream's table; streams opened afterwards pick
        // the value up in open_stream.
        if (s.told || value < 0) return;
        s.value = value;
        s.seq = ++last_seq_;
    };
    fill(link_slot(board), snapshot.link_up ? 1 : 0);
    for (int port = 1; port <= kPorts; ++port) {
        const PortSnapshot &p = snapshot.ports[static_cast<size_t>(port - 1)];
        // A port in analog mode has no byte; its samples arrive as analog channels.
        if (!p.analog) fill(port_slot(board, port), p.value);
    }
    for (const auto &[channel, value] : snapshot.analog) fill(analog_slot(board, channel), value);
}

std::unique_ptr<EventHub::Stream> EventHub::open_stream() {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_ || streams_.size() >= max_streams_) return nullptr;
    std::unique_ptr<Stream> stream(new Stream(*this));
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
        // The slot's own sequence is copied, so the first batch lists the current state in the
        // order it last changed.
        if (slots_[slot].value >= 0) stream->pending_[slot] = slots_[slot].seq;
    }
    streams_.push_back(stream.get());
    return stream;
}

size_t EventHub::open_streams() const {
    std::lock_guard<std::mutex> hold(lock_);
    return streams_.size();
}

void EventHub::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    wake_.notify_all();
}

void EventHub::format_event(size_t slot, int value, uint64_t id, std::string &out) const {
    const std::string &board = boards_[slot / kSlotsPerBoard];
    // Item 0 is the link, items 1 to kPorts are ports, and the rest are channels: item kPorts + 1
    // is channel 0.
    const size_t item = slot % kSlotsPerBoard;
    char text[256];  // a board name is at most 64 characters
    int length = 0;
    if (item == 0) {
        length = std::snprintf(text,
                               sizeof text,
                               "id: %" PRIu64
                               "\nevent: link\ndata: {\"board\": \"%s\", \"link\": \"%s\"}\n\n",
                               id,
                               board.c_str(),
                               value != 0 ? "up" : "down");
    } else if (item <= static_cast<size_t>(kPorts)) {
        length = std::snprintf(
            text,
            sizeof text,
            "id: %" PRIu64
            "\nevent: port\ndata: {\"board\": \"%s\", \"port\": %zu, \"value\": %d}\n\n",
            id,
            board.c_str(),
            item,
            value);
    } else {
        length = std::snprintf(
            text,
            sizeof text,
            "id: %" PRIu64
            "\nevent: analog\ndata: {\"board\": \"%s\", \"channel\": %zu, \"value\": %d}\n\n",
            id,
            board.c_str(),
            item - 1 - kPorts,
            value);
    }
    // snprintf returns the length it wanted, so a truncated line appends only the bytes actually
    // written.
    if (length > 0) out.append(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

// ---- a stream ----------------------------------------------------------------

EventHub::Stream::Stream(EventHub &hub) : hub_(hub), pending_(hub.slots_.size(), 0) {}

EventHub::Stream::~Stream() {
    std::lock_guard<std::mutex> hold(hub_.lock_);
    auto &streams = hub_.streams_;
    // Leaving under the lock keeps store from writing into a destroyed stream's table.
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
}

EventHub::Stream::Wake EventHub::Stream::wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(hub_.lock_);
    const auto has_news = [&] {
        return std::any_of(pending_.begin(), pending_.end(), [](uint64_t seq) { return seq != 0; });
    };
    // At the deadline wait_until returns the predicate's value, so a change that lands just then
    // still reports news.
    const bool woken =
        hub_.wake_.wait_until(hold, deadline, [&] { return hub_.stopped_ || has_news(); });
    // Checked before woken, so a stop wins over pending news.
    if (hub_.stopped_) return Wake::stopped;
    return woken ? Wake::news : Wake::timeout;
}

bool EventHub::Stream::stopped() const {
    std::lock_guard<std::mutex> hold(hub_.lock_);
    return hub_.stopped_;
}

std::string EventHub::Stream::take_batch() {
    std::vector<std::pair<uint64_t, size_t>> order;  // (sequence, slot)
    std::vector<int> values(pending_.size(), -1);
    {
        std::lock_guard<std::mutex> hold(hub_.lock_);
        for (size_t slot = 0; slot < pending_.size(); ++slot) {
            if (pending_[slot] == 0) continue;
            order.emplace_back(pending_[slot], slot);
            values[slot] = hub_.slots_[slot].value;
            pending_[slot] = 0;
        }
    }
    // Sequence numbers are unique, so sorting the pairs puts events in change order; formatting
    // runs after the lock is released.
    std::sort(order.begin(), order.end());
    std::string batch;
    for (const auto &[seq, slot] : order) hub_.format_event(slot, values[slot], next_id_++, batch);
    return batch;
}

}  // namespace velad
