#pragma once
// Checks on the process groups that children lead: whether any member is
// left, with the killed ones reaped by the test process itself.
#include <chrono>
#include <filesystem>

#include <sys/types.h>

namespace quorvane::test {

// Makes this test process the adopter of the orphans its children leave,
// so it reaps the killed ones itself: an init that never reaps would keep
// them as zombies, and a zombie still counts as a member of its group.
void adopt_orphans();

// Whether no process of group `pgid` is left within `limit` (polled in
// short steps; the group's killed members are reaped on the way).
bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit);

// Whether the group has a member now.
bool group_alive(pid_t pgid);

// The group id a child wrote to `file` (written whole, by a rename); 0 when
// none came within a few seconds.
pid_t group_written_to(const std::filesystem::path& file);
// The same, but 0 also when that group has no member left.
pid_t live_group_written_to(const std::filesystem::path& file);

}  // namespace quorvane::test
