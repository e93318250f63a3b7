/*
 * Speaks the kernel's FUSE protocol directly on /dev/fuse to serve a tiny file system whose chosen
 * requests stay unanswered, so that their callers block. The constructor mounts it and starts one
 * server thread, or records in unavailable_ why it could not. That thread reads requests in turn
 * and either replies or keeps the request's id among the held ones. A held id is answered later by
 * answer_held_opens, by an interrupt or by the destructor. Those run on different threads, so
 * held_mutex_ guards the held ids, and whoever removes an id sends its one reply.
 */
#include "support/stalled_fuse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>

namespace quorvane::test {
namespace {

constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
// Node 1 is the root and 2 the served file; other names get numbers from 3 up.
constexpr std::uint64_t kServedNode = 2;
constexpr std::uint32_t kMaxWrite = 128 * 1024;
// In seconds: for an hour the kernel may reuse a name or its attributes without asking again, so a
// hold set later can miss a name already looked up.
constexpr std::uint64_t kLongValid = 3600;

// The kernel takes each write as one whole reply, so header and body go out in a single writev,
// with len covering both. The error is given positive and sent negative. An empty read may pass a
// null body; the header alone is then a valid answer of zero bytes.
void reply(int device, std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    fuse_out_header head{};
    head.len = static_cast<std::uint32_t>(sizeof(head) + size);
    head.error = -error;
    head.unique = unique;
    iovec parts[2] = {{&head, sizeof(head)}, {const_cast<void*>(body), size}};
    // A request the kernel dropped meanwhile (its caller went) answers ENOENT.
    (void)::writev(device, parts, body ? 2 : 1);
}

fuse_attr attributes(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    if (node == kRoot) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0644;
        attr.size = StalledFuse::kFileSize;
        attr.blocks = StalledFuse::kFileSize / 512;
    }
    return attr;
}

}  // namespace

StalledFuse::StalledFuse(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {
    // A folder that could not be made shows up as a failed mount below.
    std::error_code ignored;
    std::filesystem::create_directories(mount_point_, ignored);
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
        unavailable_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return;
    }
    // The kernel requires all four options; rootmode is octal, 40000 being a directory. Without
    // allow_other, only processes of the mounting user get in.
    const std::string options = "fd=" + std::to_string(device_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("quorvane-stalled", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        unavailable_ = std::string("mounting a FUSE file system is refused: ") + std::strerror(errno);
        ::close(device_);
        device_ = -1;
        return;
    }
    mounted_ = true;
    // Started last, once device_ is set and the mount stands; the kernel queues its first request
    // until the thread reads it.
    server_ = std::thread([this] { serve(); });
}

StalledFuse::~StalledFuse() {
    // Held requests fail first: a caller stuck in one may be a thread of
    // this very process whose open file keeps the connection alive, which
    // closing the device alone would then never end.
    {
        std::lock_guard lock(held_mutex_);
        // Set under the same lock that hold takes, so a request arriving after this sweep fails at
        // once instead of being held with nobody left to answer it.
        ending_ = true;
        for (const std::uint64_t unique : held_requests_) reply(device_, unique, EIO);
        held_requests_.clear();
        held_ = 0;
    }
    // A detaching unmount works even while files are still open, where a plain one would fail as
    // busy.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    // Closing the device aborts the connection: every request still held
    // ends with an error, and the server's read ends.
    if (device_ >= 0) ::close(device_);
    if (server_.joinable()) server_.join();
}

int StalledFuse::answer_held_opens() {
    std::lock_guard lock(held_mutex_);
    // Dropped first, so that opens arriving from now on are answered by hold at once.
    held_open_prefix_.reset();
    int answered = 0;
    for (const std::uint64_t unique : held_open_requests_) {
        // An open that was interrupted has had its reply and left held_requests_, so it is neither
        // answered again nor counted.
        if (held_requests_.erase(unique) == 0) continue;
        fuse_open_out out{};
        reply(device_, unique, 0, &out, sizeof(out));
        ++answered;
    }
    held_open_requests_.clear();
    held_ = static_cast<int>(held_requests_.size());
    return answered;
}

// 0 for a name that is not there.
std::uint64_t StalledFuse::node_of(std::string_view name) {
    if (name == kServedFile) return kServedNode;
    if (!name.starts_with(kHeldRead)) return 0;
    // The number comes from the map's size before the insertion: the first name gets 3, the second
    // 4, and a known name keeps its own. Erasing entries would hand out a number twice.
    const auto [at, added] = nodes_.try_emplace(std::string(name), kServedNode + 1 + nodes_.size());
    return at->second;
}

void StalledFuse::serve() {
    // The kernel rejects a read whose buffer could not take the largest write with its headers, so
    // there is room beyond kMaxWrite.
    std::vector<char> buffer(kMaxWrite + 64 * 1024);
    std::set<std::uint64_t> interrupted;  // interrupts that came before their request
    auto& held = held_requests_;
    // Decides under one lock whether a request is answered now or kept: teardown, an earlier
    // interrupt and already released opens each reply at once. Otherwise the id is recorded and no
    // reply is sent, which is what blocks the caller.
    const auto hold = [&](std::uint64_t unique, bool an_open = false) {
        std::lock_guard lock(held_mutex_);
        if (ending_) return reply(device_, unique, EIO);
        if (interrupted.erase(unique) != 0) return reply(device_, unique, EINTR);
        if (an_open) {
            // The opens came back meanwhile.
            if (!held_open_prefix_) {
                fuse_open_out out{};
                return reply(device_, unique, 0, &out, sizeof(out));
            }
            held_open_requests_.insert(unique);
        }
        held.insert(unique);
        held_ = static_cast<int>(held.size());
    };
    for (;;) {
        const ssize_t n = ::read(device_, buffer.data(), buffer.size());
        // ENOENT means the request was withdrawn before it could be read; the next one may be
        // fine. Other errors leave n at -1 and end the thread below.
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted or closed
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof(in));
        const char* body = buffer.data() + sizeof(in);
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in asked{};
                // A kernel with an older protocol sends a shorter record; the fields it lacks stay
                // zero.
                std::memcpy(&asked, body, std::min<std::size_t>(sizeof(asked), n - sizeof(in)));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                // Both sides use the lower minor version: asked 31 with headers at 39, the answer
                // is 31.
                out.minor = std::min<std::uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = asked.max_readahead;
                // Lookups in one folder run side by side: a held one holds no other.
                out.flags = asked.flags & FUSE_PARALLEL_DIROPS;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = kMaxWrite;
                out.time_gran = 1;
                reply(device_, in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP: {
                const std::string_view name(body);
                bool held_from_now = false;
                bool open_held = false;
                {
                    // This lock has to end before hold is called, since hold takes the same mutex.
                    std::lock_guard lock(held_mutex_);
                    held_from_now = held_prefix_ && name.starts_with(*held_prefix_);
                    // in.pid is the id of the calling thread, so one thread can be held while
                    // others of its process go on.
                    held_from_now = held_from_now || held_threads_.contains(in.pid);
                    open_held = held_open_prefix_ && name.starts_with(*held_open_prefix_);
                }
                if (name.starts_with(kHeldLookup) || held_from_now) {
                    hold(in.unique);
                    break;
                }
                std::uint64_t node = in.nodeid == kRoot ? node_of(name) : 0;
                if (in.nodeid == kRoot && open_held) {
                    // A matching name gets a node even if node_of knows none. The served file gets
                    // a number of its own here too, so holding its opens leaves node 2 alone.
                    node = nodes_.try_emplace(std::string(name), kServedNode + 1 + nodes_.size()).first->second;
                    held_open_nodes_.insert(node);
                }
                if (node == 0) {
                    reply(device_, in.unique, ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = node;
                out.generation = 1;
                out.entry_valid = kLongValid;
                out.attr_valid = kLongValid;
                out.attr = attributes(node);
                reply(device_, in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = kLongValid;
                out.attr = attributes(in.nodeid);
                reply(device_, in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_OPEN:
                // The node stays in this set after the opens are released; hold then sees the
                // prefix gone and answers directly.
                if (held_open_nodes_.contains(in.nodeid)) {
                    hold(in.unique, /*an_open=*/true);
                    break;
                }
                [[fallthrough]];
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                reply(device_, in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_READ: {
                // A file whose opens were held reads as zeros once they answer.
                if (in.nodeid > kServedNode && !held_open_nodes_.contains(in.nodeid)) {
                    // Any other node above 2 came from a kHeldRead name: it opens normally and
                    // blocks on its first read.
                    hold(in.unique);
                    break;
                }
                fuse_read_in asked{};
                std::memcpy(&asked, body, sizeof(asked));
                // Compared before subtracting, as an unsigned difference would wrap past the end.
                // A 4096-byte read starting 100 bytes before the end gets 100 zeros, and one at
                // the end gets none.
                const std::uint64_t left = asked.offset < kFileSize ? kFileSize - asked.offset : 0;
                const std::vector<char> zeros(std::min<std::uint64_t>(left, asked.size), '\0');
                reply(device_, in.unique, 0, zeros.data(), zeros.size());
                break;
            }
            case FUSE_INTERRUPT: {
                fuse_interrupt_in asked{};
                std::memcpy(&asked, body, sizeof(asked));
                // Its caller was killed: the held request ends, so the caller can.
                std::lock_guard lock(held_mutex_);
                if (held.erase(asked.unique) != 0) {
                    held_ = static_cast<int>(held.size());
                    // The answer goes to the interrupted request's id; the interrupt itself gets
                    // none.
                    reply(device_, asked.unique, EINTR);
                } else {
                    interrupted.insert(asked.unique);
                }
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET: break;  // no answer is due
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH: reply(device_, in.unique, 0); break;
            // Writes and directory listings, among others, end here as unsupported.
            default: reply(device_, in.unique, ENOSYS); break;
        }
    }
}

}  // namespace quorvane::test
