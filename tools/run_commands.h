// The three subcommands, each a loop on the main thread that drives the
// library's select engine between packets.
#pragma once

#include "options.h"

namespace qeltool {

// Each returns the process exit status; failures throw ToolError.
int runSend(const SendOptions &options);
int runRecv(const RecvOptions &options);
int runDemo(const DemoOptions &options);

}  // namespace qeltool
