#pragma once
// One request sent by another local account: a child process that drops to
// `uid` (only root can) and talks to the server over loopback, as any other
// user's program could.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "support/other_account.hpp"

namespace quorvane::test {

// The status code of the answer; 0 when none came, -1 when the child could
// not take `uid`. The child uses system calls only: it was forked from a
// process with threads.
inline int status_as_user(uid_t uid, std::uint16_t port, std::string_view request) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        int status = -1;
        if (become_user(uid)) {
            status = 0;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            for (std::size_t done = 0; sent && done < request.size();) {
                const auto n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
                sent = n > 0;
                if (sent) done += static_cast<std::size_t>(n);
            }
            char answer[32] = {};
            std::size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            while (sent && got < 12 && ::poll(&p, 1, 10'000) > 0) {
                const auto n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // "HTTP/1.1 403"
            if (got >= 12) status = (answer[9] - '0') * 100 + (answer[10] - '0') * 10 + (answer[11] - '0');
            ::close(fd);
        }
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], &status, sizeof status);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    if (child < 0 || ::read(pipe_fds[0], &status, sizeof status) != sizeof status) status = 0;
    ::close(pipe_fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return status;
}

}  // namespace quorvane::test
