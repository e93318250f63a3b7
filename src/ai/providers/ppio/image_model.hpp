#pragma once
// A model object of ppio, which keeps no model table of its own: it knows its
// names, which model texts it takes, and builds the whole request for the
// service. Stateless; one object per model for the whole process. Each model
// file registers its object before main work starts; the provider collects them.
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/inline_body.hpp"

namespace quorvane::ai::ppio {

struct PpioBuiltRequest {
    std::string url;
    std::string summary;  // one line for the log
    // The JSON body, its members in the record's order, written by the
    // InlineBody the request was built with, which holds its share.
    std::shared_ptr<const std::string> body;
};

class PpioImageModel {
public:
    virtual ~PpioImageModel() = default;

    virtual std::vector<std::string> model_aliases() const = 0;
    // The first alias with a "/", else the first alias.
    virtual std::string model_id() const;
    virtual bool accepts_model(std::string_view model) const = 0;
    // References are counted in `counted` from their first byte; it holds
    // the body's share until the request is sent.
    virtual Result<PpioBuiltRequest> build_request(const GenerateRequestDto& request, std::string_view base_url,
                                                   kit::InlineBody& counted) const = 0;
};

// A registration is a static record: its factory yields the model's one
// stateless object.
struct PpioModelRegistration {
    const PpioImageModel& (*factory)();
    PpioModelRegistration* next = nullptr;
};

// A lock-free list: static constructors push from any thread without a lock
// whose own construction they would have to wait for. Records are never removed.
class ModelRegistrationList {
public:
    constexpr ModelRegistrationList() = default;
    // Links `registration` in front of the head.
    void push(PpioModelRegistration& registration);
    // The factories' objects, the newest registration first.
    std::vector<const PpioImageModel*> collect() const;

private:
    std::atomic<PpioModelRegistration*> head_{nullptr};
};

// The process-wide list.
void register_model(PpioModelRegistration& registration);
std::vector<const PpioImageModel*> collect_registered_models();
// The models' ids, each once, sorted by byte value.
std::vector<std::string> collect_sorted_model_ids(std::span<const PpioImageModel* const> models);

}  // namespace quorvane::ai::ppio
