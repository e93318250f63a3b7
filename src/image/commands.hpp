#pragma once
// The image subsystem's commands (all asynchronous: the dispatcher runs them
// on a worker), and the operations that need the application's storage.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"
#include "storage/media.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::image {

void register_image_commands(ipc::CommandRegistry& registry);

// The storage layer's media writer for this application and media context:
// what the image operations (persist_source_image_file, prepare_node_image,
// download_generation_result ...) take as their `persist` argument.
PersistMedia media_writer_for(const shell::AppHandle& app, std::optional<storage::MediaPersistContext> context,
                              storage::MediaWriteOptions options = {});

// persist_source_image_file into this application's storage; a local file is
// copied in pieces from the descriptor opened for it, never held whole.
[[nodiscard]] base::Result<std::string> persist_image_source_into(const shell::AppHandle& app, std::string_view source,
                                                                  std::optional<storage::MediaPersistContext> context,
                                                                  const storage::MediaWriteOptions& options = {});

// A local file for a local source (a stored media reference, a path, a file
// or asset URL), found again under another known storage root when the
// stored place is gone.
[[nodiscard]] base::Result<std::filesystem::path> resolve_local_image_file(const shell::AppHandle& app,
                                                                           std::string_view source);
// The file's bytes and its MIME type by extension.
[[nodiscard]] base::Result<LocalImageBinary> load_local_image_bytes(const shell::AppHandle& app,
                                                                    std::string_view source);
// "data:<mime>;base64,<bytes>" of a local image.
[[nodiscard]] base::Result<std::string> load_image(const shell::AppHandle& app, std::string_view file_path);

}  // namespace quorvane::image
