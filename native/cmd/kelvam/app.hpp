#pragma once

namespace kelvam {

// The program: start-up, the message loop and shutdown. Returns the exit
// status (0 on every path but a failed bind, which ends the process with 1
// before returning). Main thread only.
int RunApplication();

}  // namespace kelvam
