#pragma once
// One libcurl multi handle for every transfer of the process, driven by a
// thread of its own: a transfer's wait then costs its connection and nothing
// more (a multi handle of its own would hold a wake-up pair of descriptors
// beside it). Private to the network library.
//
// libcurl calls a transfer's callbacks on the driver's thread, from add()
// until remove() returns: they must only hand data over (never block, never
// call out of the library) and must lock what the transfer's owner reads.
#include <curl/curl.h>

namespace quorvane::net {

// A transfer's side of the driver, told on the driver's thread.
class MultiMember {
public:
    virtual void transfer_done(CURLcode result) = 0;

protected:
    ~MultiMember() = default;
};

// Starts `easy` on the shared handle; false when libcurl refused it.
[[nodiscard]] bool multi_add(CURL* easy, MultiMember* member);
// Takes `easy` off the shared handle; when this returns, no callback of it
// runs any more.
void multi_remove(CURL* easy);
// Lets `easy` go on after a callback paused it. Ordered before a later remove.
void multi_resume(CURL* easy);

}  // namespace quorvane::net
