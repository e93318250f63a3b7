#pragma once
// Who works on a shared row. Each process that writes such rows holds a
// lease: a file of its own under the app-data folder, named after the
// process's owner name and locked (flock) for as long as the process lives.
// Rows it writes carry that name; another process judges such a row only
// once the lease's lock is free, which the kernel makes so the moment the
// owner dies, whatever its pid namespace.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "file/file_descriptor.hpp"
#include "shell/shell.hpp"

namespace quorvane::storage {

// The leases' folder in the app-data folder.
inline constexpr std::string_view kOwnerLeaseFolder = "generation-owners";

// One lease: its file held locked until the lease goes away.
class OwnerLease {
public:
    // Takes a new lease in `dir` (made if missing); clears the files of
    // leases whose owners are gone.
    [[nodiscard]] static base::Result<OwnerLease> take(const std::filesystem::path& dir);
    const std::string& name() const { return name_; }

private:
    OwnerLease(std::string name, file::FileDescriptor lock) : name_(std::move(name)), lock_(std::move(lock)) {}
    std::string name_;
    file::FileDescriptor lock_;
};

enum class OwnerState {
    Own,    // this process
    Alive,  // another process that still holds its lease
    Gone,   // no process holds it (or the name is no owner's)
};

// This process's owner name on the app's data folder; its lease is taken on
// first use and kept until the process ends.
[[nodiscard]] base::Result<std::string> own_process_owner(const shell::AppHandle& app);

// What became of the owner a row names.
OwnerState process_owner_state(const shell::AppHandle& app, std::string_view owner);
// The same for the leases of `dir`, with `own` this process's name there.
OwnerState owner_state_in(const std::filesystem::path& dir, std::string_view own, std::string_view owner);

}  // namespace quorvane::storage
