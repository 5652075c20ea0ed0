// The failures the tool reports: a sentence for the user, printed as a
// single line on stderr, and an exit status that tells the kind of failure.
#pragma once

#include <stdexcept>
#include <string>

namespace qeltool {

// The exit status of each kind of failure; the help text and the man page list them.
enum class Failure : int {
    Usage = 2,    // the command line is wrong
    File = 3,     // a sound or SDP file cannot be read or written
    Network = 4,  // a local port, address or group cannot be used
    Peer = 5,     // the far end cannot be resolved or reached
};

class ToolError : public std::runtime_error {
public:
    ToolError(Failure kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Failure kind() const { return kind_; }
    int exitStatus() const { return static_cast<int>(kind_); }

private:
    Failure kind_;
};

// "message: the library's phrase for status".
std::string withStatus(const std::string &message, int status);

}  // namespace qeltool
