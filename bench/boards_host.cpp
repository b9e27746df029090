// vela_bench_boards: hosts N emulated boards, each on its own pseudo-terminal,
// in one process apart from the bench, so that the bench's own threads,
// memory and CPU are the library's alone.
//
//   vela_bench_boards N
// Prints the N device paths, one a line, then "ready"; ends at "quit" or at
// the end of its standard input. Every board reads 0x5a on port 2.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vela_sim.h"

int main(int argc, char **argv) {
    CLI::App app{"vela_bench_boards: hosts N emulated boards for the bench's scaling figure"};
    long count = 0;
    app.add_option("N", count, "how many boards")->required()->check(CLI::Range(1L, 4096L));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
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
