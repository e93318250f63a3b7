#pragma once
// Simulated desktop input for the stdio and HTTP transports, as a JSON
// object with a "control" member:
//   {"control":"page-load","window":"main"}
//   {"control":"tray-click"}                  left button pressed and released
//   {"control":"tray-icon","button":"right","state":"down","kind":"click"}
//   {"control":"tray-menu","id":"quit-app"}
//   {"control":"second-launch"}
//   {"control":"operations"}                  the window and tray operation log
//   {"control":"pointer","x":10,"y":20,"leftButton":true}
//                                             the pointer, applied at once
//   {"control":"drag-outcome","outcome":"drop"}
//                                             what the drop target of the next
//                                             file drag does: drop, cancel, none
#include <expected>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "desktop/headless_shell.hpp"

namespace quorvane::app {

// Queues the input on the shell's main thread. `reply` gets the JSON text a
// control answers with ("operations" only), after everything queued before.
[[nodiscard]] base::Status apply_control(desktop::HeadlessShell& shell, const codec::Json& request,
                                         std::function<void(std::string)> reply);

}  // namespace quorvane::app
