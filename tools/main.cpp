// qelrtp: the library's command-line tool. Every failure ends the program
// with one line on stderr and the exit status of its kind (tool_error.h);
// 1 is left for what should never happen.
#include <exception>
#include <iostream>

#include "options.h"
#include "run_commands.h"
#include "tool_error.h"
#include "transport.h"

int main(int argc, char **argv) {
    using namespace qeltool;
    Command command;
    if (const auto status = parseCommandLine(argc, argv, command)) return *status;
    installStopSignals();
    try {
        switch (command.kind) {
        case Command::Kind::Send: return runSend(command.send);
        case Command::Kind::Recv: return runRecv(command.recv);
        case Command::Kind::Demo: return runDemo(command.demo);
        }
    } catch (const ToolError &error) {
        std::cout << std::flush;
        std::cerr << "qelrtp: " << error.what() << "\n";
        return error.exitStatus();
    } catch (const std::exception &error) {
        std::cout << std::flush;
        std::cerr << "qelrtp: unexpected failure: " << error.what() << "\n";
    }
    return 1;
}
