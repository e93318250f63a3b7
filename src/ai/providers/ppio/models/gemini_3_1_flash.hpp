#pragma once
// PPIO's gemini-3.1-flash image model: text-to-image without references, an
// edit with the references as Base64 payloads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/ppio/image_model.hpp"

namespace quorvane::ai::ppio {

class Gemini31FlashModel final : public PpioImageModel {
public:
    std::vector<std::string> model_aliases() const override;
    bool accepts_model(std::string_view model) const override;
    Result<PpioBuiltRequest> build_request(const GenerateRequestDto& request, std::string_view base_url,
                                           kit::InlineBody& counted) const override;
};

// The stand-in in `counted` for a reference's Base64 payload: a data URL's
// text after its comma, unchecked, or a readable file's bytes encoded;
// nothing otherwise. A failure of the memory budget is an error: the
// reference is not left out for it.
Result<std::optional<std::string>> reference_to_base64_payload(std::string_view source, kit::InlineBody& counted);

// Referenced by the provider so that static linking keeps this file and with
// it the model's registration.
void link_gemini_3_1_flash();

}  // namespace quorvane::ai::ppio
