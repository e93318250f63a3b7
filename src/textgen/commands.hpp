#pragma once
namespace quorvane::ai {
class AiProviderRegistry;
class CopilotRequestPreparer;
}  // namespace quorvane::ai
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::textgen {

// What the text commands reach: the text provider registry (never the image
// commands' one, whose keys set_api_key keeps) and the gateway's request
// preparation for the streams.
struct TextgenServices {
    const ai::AiProviderRegistry* providers = nullptr;
    const ai::CopilotRequestPreparer* preparer = nullptr;
};

// One-shot text, the active text model, the text and copilot streams, and the
// commerce-ad agent and director storyboard streams.
void register_textgen_commands(ipc::CommandRegistry& registry);
void register_textgen_commands(ipc::CommandRegistry& registry, TextgenServices services);

}  // namespace quorvane::textgen
