#include "packages/package_file.hpp"

#include <cerrno>

namespace quorvane::packages {

base::Status ensure_output_parent_dir(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return base::fail("Failed to create output directory: " + storage::system_error_text(error));
    return {};
}

std::expected<void, storage::FileError> write_package_file(const std::filesystem::path& target, std::string_view text) {
    return storage::replace_file_durably(target, text,
                                         storage::ReplaceOptions{.follow_target_link = true, .keep_target_mode = true});
}

std::string package_write_cause(const storage::FileError& failure) {
    if (failure.error_number != 0) return storage::system_error_text(failure.error_number);
    return storage::system_error_text(failure.step == storage::FileStep::NoFreeName ? EEXIST : EINVAL);
}

}  // namespace quorvane::packages
