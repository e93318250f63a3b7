/*
 * Runs the process's libcurl transfers on one detached thread that waits in epoll. Other threads
 * never touch the multi handle: they queue an Order under the mutex and write to an eventfd, which
 * wakes the thread to carry it out. Adding and removing wait for a reply, resuming does not.
 * libcurl names the sockets to watch through on_socket, run() feeds their events and the timers
 * back to it, and each finished transfer is reported to its MultiMember.
 */
#include "net/internal/shared_multi.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "base/fiber.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/internal/client_config.hpp"

namespace quorvane::net {
namespace {

// An order for the driver; a caller that waits for it is told through `reply`.
struct Order {
    enum class Kind { Add, Remove, Resume };
    // Lives on the stack of the waiting call(), so the driver must not touch it after that caller
    // has seen `done`.
    struct Reply {
        base::Waiter waiter;
        bool done = false;  // under the driver's lock
        bool ok = false;
    };
    Kind kind = Kind::Add;
    CURL* easy = nullptr;
    // Given with Add only; the easy handle carries it as its private pointer until tell_finished
    // reads it back.
    MultiMember* member = nullptr;
    Reply* reply = nullptr;
};

class Driver {
public:
    // Everything is set up before the thread starts, so run() needs no lock for the handle or the
    // descriptors.
    Driver() {
        ensure_curl_initialised();
        multi_ = curl_multi_init();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (multi_ == nullptr || epoll_ < 0 || event_ < 0)
            throw std::system_error(errno, std::generic_category(), "network driver");
        // Level-triggered: a write made before the driver reaches epoll_wait still wakes it.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = event_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &ev);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        // Transfers never share a connection: each opens its own and closes it.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        // It lives as long as the process: no transfer outlives it.
        std::thread([this] { run(); }).detach();
    }

    // Must not be called on the driver's own thread, which would wait for an order only it can
    // serve. `done` is read again under the lock after each wait, so waking early does no harm.
    bool call(Order order) {
        Order::Reply reply;
        order.reply = &reply;
        post(order);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (reply.done) return reply.ok;
            }
            reply.waiter.wait(std::nullopt);
        }
    }

    // The order is queued before the write, so the woken driver finds it. Orders are served in the
    // order they were queued.
    void post(Order order) {
        {
            std::lock_guard lock(mutex_);
            orders_.push_back(order);
        }
        const std::uint64_t one = 1;
        // The result can be ignored: a full counter refuses the write, but is then readable and
        // wakes the driver anyway.
        [[maybe_unused]] auto written = ::write(event_, &one, sizeof one);
    }

private:
    static int on_socket(CURL*, curl_socket_t socket, int what, void* self_ptr, void*) {
        auto* self = static_cast<Driver*>(self_ptr);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, socket, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
        ev.data.fd = socket;
        // Changing comes first and adding only on ENOENT, so one path serves both sockets already
        // watched and new ones.
        if (::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(self->epoll_, EPOLL_CTL_ADD, socket, &ev);
        return 0;
    }

    void serve_orders() {
        // The queue is emptied in one swap and served unlocked: posting threads do not wait for
        // libcurl, and a callback that posts an order does not lock the mutex twice.
        std::deque<Order> orders;
        {
            std::lock_guard lock(mutex_);
            orders.swap(orders_);
        }
        for (const Order& order : orders) {
            bool ok = true;
            switch (order.kind) {
                case Order::Kind::Add:
                    // Set before the handle is added, so that a transfer that ends at once already
                    // has its member.
                    curl_easy_setopt(order.easy, CURLOPT_PRIVATE, order.member);
                    ok = curl_multi_add_handle(multi_, order.easy) == CURLM_OK;
                    break;
                case Order::Kind::Remove: curl_multi_remove_handle(multi_, order.easy); break;
                case Order::Kind::Resume: curl_easy_pause(order.easy, CURLPAUSE_CONT); break;
            }
            if (order.reply == nullptr) continue;
            // Woken under the lock: the caller may leave, and its reply go, once it sees `done`.
            std::lock_guard lock(mutex_);
            order.reply->ok = ok;
            order.reply->done = true;
            order.reply->waiter.wake();
        }
    }

    // Runs without the lock, so transfer_done may post orders, but it must not wait for one. A
    // finished handle stays on the multi handle until its Remove order.
    void tell_finished() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* member = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &member);
            if (member != nullptr) static_cast<MultiMember*>(member)->transfer_done(message->data.result);
        }
    }

    // libcurl's next timer is asked for on every round rather than told
    // through its timer callback: that callback stays silent when a timer
    // fired a little early and is due again at the same time.
    void run() {
        std::array<epoll_event, 256> events{};
        int running = 0;
        for (;;) {
            serve_orders();
            long due_ms = -1;
            curl_multi_timeout(multi_, &due_ms);
            // A timer already due is run before waiting, and the next one is asked for again
            // because running it may have changed it.
            if (due_ms == 0) {
                curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
                curl_multi_timeout(multi_, &due_ms);
            }
            // Orders and timers can finish a transfer without any socket event; told only after
            // the wait, it could go unreported for as long as the driver sleeps.
            tell_finished();
            // -1 means no timer is set, so only a socket or an order ends the wait.
            const int timeout = due_ms < 0 ? -1 : static_cast<int>(std::min<long>(due_ms, INT_MAX));
            // A failed wait gives -1, which skips the loop and starts a new round.
            const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < count; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                if (event.data.fd == event_) {
                    std::uint64_t drained = 0;
                    // One read resets the counter however many orders were posted; the next round
                    // serves them all.
                    [[maybe_unused]] auto read = ::read(event_, &drained, sizeof drained);
                    continue;
                }
                // A hang-up counts as readable, so that libcurl reads and finds the end of the
                // stream.
                const int mask = ((event.events & (EPOLLIN | EPOLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                                 ((event.events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                                 ((event.events & EPOLLERR) != 0 ? CURL_CSELECT_ERR : 0);
                curl_multi_socket_action(multi_, event.data.fd, mask, &running);
            }
            tell_finished();
        }
    }

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int event_ = -1;
    // Guards orders_ and the `ok` and `done` of each reply.
    std::mutex mutex_;
    std::deque<Order> orders_;
};

// The first use starts the driver. If its constructor throws, the static stays unset and the next
// call tries again.
Driver& driver() {
    // Never destroyed: a transfer may still end while the process exits.
    static Driver& shared = *std::make_unique<Driver>().release();
    return shared;
}

}  // namespace

bool multi_add(CURL* easy, MultiMember* member) {
    try {
        return driver().call({Order::Kind::Add, easy, member});
    } catch (const std::system_error& e) {
        log::error(log::targets::kNetwork, "cannot start the network driver: {}", e.what());
        return false;
    }
}

void multi_remove(CURL* easy) {
    driver().call({Order::Kind::Remove, easy});
}

// Does not wait, so it can also be called on the driver's thread.
void multi_resume(CURL* easy) {
    driver().post({Order::Kind::Resume, easy});
}

}  // namespace quorvane::net
