#pragma once
// A model object of a provider that keeps no model table of its own (ppio):
// it knows its names, which model texts it takes, and builds the whole request
// for the service. Stateless; one object per model for the whole process.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"

namespace quorvane::ai {

struct PpioBuiltRequest {
    std::string url;
    std::string summary;  // one line for the log
    std::string body;     // the JSON body, its members in the record's order
};

class PpioImageModel {
public:
    virtual ~PpioImageModel() = default;

    virtual std::vector<std::string> model_aliases() const = 0;
    // The first alias with a "/", else the first alias.
    virtual std::string model_id() const;
    virtual bool accepts_model(std::string_view model) const = 0;
    virtual std::expected<PpioBuiltRequest, AiError> build_request(const GenerateRequestDto& request,
                                                                   std::string_view base_url) const = 0;
};

}  // namespace quorvane::ai
