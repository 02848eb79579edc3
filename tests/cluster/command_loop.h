#pragma once
// The command loop of a test node process: one command per line on standard
// input, one reply line for each on standard output.

#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace ombrel::test {

// Reads its arguments from the rest of the line and returns the reply text
// ("ok ..."); what it throws is answered "err TEXT".
using Command = std::function<std::string(std::istringstream& args)>;
using Commands = std::map<std::string, Command>;

// Serves lines from `in` until "quit" (which gets no reply) or the end of
// input. Each reply is written to `out` after `prefix`, flushed at once; an
// unknown command is answered "err unknown command".
inline void serveCommands(const Commands& commands, const std::string& prefix = "", std::istream& in = std::cin,
                          std::ostream& out = std::cout) {
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream args(line);
        std::string verb;
        args >> verb;
        if (verb == "quit") break;
        std::string reply;
        try {
            const auto it = commands.find(verb);
            reply = it == commands.end() ? "err unknown command" : it->second(args);
        } catch (const std::exception& e) {
            reply = std::string("err ") + e.what();
        }
        out << prefix << reply << std::endl;
    }
}

}  // namespace ombrel::test
