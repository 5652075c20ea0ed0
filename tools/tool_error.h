// The one kind of failure the tool reports: a sentence for the user, printed
// as a single line on stderr before a nonzero exit.
#pragma once

#include <stdexcept>
#include <string>

namespace qeltool {

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string &message) : std::runtime_error(message) {}
};

// The text of a library status that carries an errno value, or its number.
std::string describeStatus(int status);

}  // namespace qeltool
