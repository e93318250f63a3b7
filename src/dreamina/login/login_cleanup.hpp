#pragma once
// Housekeeping around the tool's QR login, whose local callback port is
// 60713: the clean-up that stops what an earlier login or a hung tool run
// left behind and deletes the tool's browser run folders, and the check of
// who still listens on the port.
//
// The Windows side is the two PowerShell scripts and the reader of the
// check's output; here the same stages run over the context's process table.
// The clean-up stops only processes of the current user that belong to this
// runtime (an executable equal to a listed one or inside the runtime root, a
// working folder inside it, or a command line that names it): the name and
// word tests alone would stop other programs and another instance's login.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dreamina/login/process_table.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"

namespace quorvane::dreamina {

inline constexpr std::uint16_t kDreaminaCallbackPort = 60713;

struct WindowsPortOwnerRecord {
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> name;
    std::optional<std::string> command_line;

    bool operator==(const WindowsPortOwnerRecord&) const = default;
};

// What the clean-up works on, as texts: the existing tool copies (packaged,
// then the profile's), the runtime root and the tool's temporary folder,
// each canonicalised when it can be.
struct DreaminaCleanupInputs {
    std::vector<std::string> executable_paths;
    std::string runtime_root;
    std::string temp_dir;
};

DreaminaCleanupInputs dreamina_cleanup_inputs(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home);

// The Windows scripts, byte for byte.
std::string build_dreamina_login_cleanup_script(const DreaminaCleanupInputs& inputs);
std::string build_dreamina_callback_port_check_script();
// The owners the check printed, or its failure text.
[[nodiscard]] base::Result<std::vector<WindowsPortOwnerRecord>> read_dreamina_callback_port_check_output(
    int exit_code, std::string_view stdout_text, std::string_view stderr_text);

// Stops the earlier login's processes and deletes the tool's run folders in
// the temporary folder; fails only when the process table cannot be read.
[[nodiscard]] base::Status run_dreamina_login_cleanup_script(const DreaminaContext& context,
                                                             const DreaminaCleanupInputs& inputs);
[[nodiscard]] base::Status cleanup_dreamina_login_session(const DreaminaContext& context,
                                                          const DreaminaToolPaths& tools,
                                                          const DreaminaHomeLayout& home);
[[nodiscard]] base::Result<std::vector<WindowsPortOwnerRecord>> inspect_dreamina_callback_port_owners(
    const DreaminaContext& context);
// The warning for a non-empty list of owners.
std::string describe_dreamina_callback_port_owners(std::span<const WindowsPortOwnerRecord> owners);

}  // namespace quorvane::dreamina
