#include "system/desktop_commands.hpp"

#include "ipc/registry.hpp"
#include "system/clipboard_file_list.hpp"
#include "system/drag_start.hpp"
#include "system/system_info_codec.hpp"
#include "system/system_info_probes.hpp"

namespace quorvane::system {

void register_desktop_integration_commands(ipc::CommandRegistry& registry) {
    registry.add("start_system_file_drag", [](const shell::AppHandle& app, std::string source_path) {
        return run_native_file_drag_on_main_thread(app, std::move(source_path));
    });
    // xclip is a program of its own: the read needs no particular thread,
    // and the files it names are looked at off the thread that delivers calls.
    registry.add("read_system_clipboard_file_paths", [](const shell::AppHandle&) { return XclipFileList().read(); });
    registry.add("get_runtime_system_info", [] {
#ifdef _WIN32
        WindowsSystemInfoProbes probes;
#else
        LinuxSystemInfoProbes probes;
#endif
        return collect_runtime_system_info(probes);
    });
}

}  // namespace quorvane::system
