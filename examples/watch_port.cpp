// watch_port.cpp - the C++ interface: open a board, drive port 2, read
// port 3 and an analog channel, and count port 3's changes in a callback.
//
//   watch_port [DEVICE]        (default /dev/ttyS0)
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

#include <ser_vela.hpp>

using namespace std::chrono_literals;

int main(int argc, char **argv) {
    const std::string device = argc > 1 ? argv[1] : "/dev/ttyS0";
    try {
        vela::Board board(device, vela::Baud::b9600);

        board.configure(2, vela::Direction::output);
        board.write(2, 0x5a);
        std::cout << "port 3 reads " << int{board.read(3)} << '\n';

        board.configure(1, vela::PortType::analog);
        std::cout << "channel 0 reads " << board.analog(0) << " of 4095\n";

        constexpr int port3_changed = 1;  // our own ID for changes of port 3
        std::atomic<int> changes{0};
        board.watch(3, port3_changed);
        board.on_event([&changes](vela::Event) { ++changes; });  // runs on the board's event thread

        std::error_code ec;
        const vela::Event event = board.wait({port3_changed}, 5s, ec);
        if (ec == vela::errc::timeout) {
            std::cout << "port 3 did not change within 5 s\n";
        } else if (ec) {
            throw vela::error(ec, "wait for port 3");
        } else {
            std::cout << "port 3 changed to " << event.value << '\n';
        }

        board.on_event(nullptr);  // delivers what is queued, then stops the callback
        std::cout << "the callback saw " << changes << " change(s)\n";
    } catch (const vela::error &e) {  // the board closes on the way out
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
