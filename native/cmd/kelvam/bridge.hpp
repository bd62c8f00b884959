#pragma once

#include "app/manager.hpp"
#include "cmd/kelvam/shell.hpp"
#include "cmd/kelvam/window.hpp"

namespace kelvam {

// The legal acknowledgement version the host records and reports.
inline constexpr long long kLegalVersion = 1;

// Binds the nineteen native functions on the window, in their fixed order.
// The manager and the window must outlive every call (the host destroys the
// window before it lets the manager go). Fails with "bind <name>: <error>"
// for the first function that cannot be bound.
Result<> bindNativeAPI(Window& window, Manager& manager, ShellServices shell = SystemShell());

}  // namespace kelvam
