// vela_bench_boards: hosts N emulated boards, each on its own pseudo-terminal,
// in one process apart from the bench, so that the bench's own threads,
// memory and CPU are the library's alone.
//
//   vela_bench_boards N
// Prints the N device paths, one a line, then "ready"; ends at "quit" or at
// the end of its standard input. Every board reads 0x5a on port 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vela_sim.h"

int main(int argc, char **argv) {
    try {
        const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
        if (count < 1 || count > 4096) {
            std::fprintf(stderr, "usage: vela_bench_boards N (1 to 4096)\n");
            return 2;
        }
        std::vector<std::unique_ptr<velasim::Emulator>> boards;
        for (long i = 0; i < count; ++i) {
            boards.push_back(std::make_unique<velasim::Emulator>());
            boards.back()->set_input_byte(2, 0x5a);
            std::printf("%s\n", boards.back()->path().c_str());
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vela_bench_boards: %s\n", e.what());
        return 1;
    }
}
