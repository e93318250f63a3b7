#pragma once
// The fixed origins of the services whose host is ours to choose. Code that
// talks to one of these services takes its origin from here and nowhere
// else. Hosts under ".example" are placeholders for services whose public
// documentation does not confirm a host: a guessed real-looking host could
// hand a user's key to a stranger. An installation names (or corrects) the
// real hosts through the service overrides file.
#include <array>
#include <string_view>

namespace quorvane::net {

struct FixedServiceOrigin {
    std::string_view service;  // the provider id or the feature that uses it
    std::string_view origin;
    bool confirmed;  // false: a reserved ".example" placeholder
};

namespace service_origin {
inline constexpr FixedServiceOrigin deepseek{"deepseek", "https://api.deepseek.com", true};
inline constexpr FixedServiceOrigin volcengine_ark{"volcengine", "https://ark.cn-beijing.volces.com", true};
inline constexpr FixedServiceOrigin dashscope{"alibaba", "https://dashscope.aliyuncs.com", true};
inline constexpr FixedServiceOrigin coding_plan{"coding", "https://coding.dashscope.aliyuncs.com", true};
inline constexpr FixedServiceOrigin minimax{"coding MiniMax", "https://api.minimaxi.com", true};
inline constexpr FixedServiceOrigin kie{"kie", "https://api.kie.ai", true};
inline constexpr FixedServiceOrigin kie_upload{"kie file upload", "https://kieai.redpandaai.co", true};
inline constexpr FixedServiceOrigin runninghub{"runninghub", "https://www.runninghub.cn", true};
inline constexpr FixedServiceOrigin fal_queue{"fal", "https://queue.fal.run", true};
inline constexpr FixedServiceOrigin ppio{"ppio", "https://api.ppinfra.com", true};
inline constexpr FixedServiceOrigin grsai{"grsai", "https://api.grsai.example", false};
inline constexpr FixedServiceOrigin zhenzhen{"zhenzhen", "https://api.zhenzhen.example", false};
inline constexpr FixedServiceOrigin bltcy{"bltcy", "https://api.bltcy.example", false};
inline constexpr FixedServiceOrigin comfly{"comfly", "https://api.comfly.example", false};
inline constexpr FixedServiceOrigin dreamina_cli{"dreamina", "https://cli.dreamina.example", false};
inline constexpr FixedServiceOrigin release_check{"release check", "https://releases.quorvane.example", false};
inline constexpr FixedServiceOrigin release_check_web{"release check web page", "https://releases-web.quorvane.example",
                                                      false};
inline constexpr FixedServiceOrigin runtime_packages{"runtime packages", "https://packages.quorvane.example", false};
}  // namespace service_origin

inline constexpr std::array kFixedServiceOrigins{
    service_origin::deepseek,
    service_origin::volcengine_ark,
    service_origin::dashscope,
    service_origin::coding_plan,
    service_origin::minimax,
    service_origin::kie,
    service_origin::kie_upload,
    service_origin::runninghub,
    service_origin::fal_queue,
    service_origin::ppio,
    service_origin::grsai,
    service_origin::zhenzhen,
    service_origin::bltcy,
    service_origin::comfly,
    service_origin::dreamina_cli,
    service_origin::release_check,
    service_origin::release_check_web,
    service_origin::runtime_packages,
};

}  // namespace quorvane::net
