#pragma once
// The JSON form of a local skill folder; members in declaration order.
#include "codec/record.hpp"
#include "extensions/skills/skill_store.hpp"

namespace quorvane::codec {

template <>
struct Declaration<extensions::LocalSkillDirectory> {
    using R = extensions::LocalSkillDirectory;
    static constexpr auto value =
        record<R>("LocalSkillDirectory", req("localPath", &R::local_path), req("entry", &R::entry),
                  req("files", &R::files), req("skillMarkdown", &R::skill_markdown),
                  opt("runtimeConfigText", &R::runtime_config_text), req("scannedAt", &R::scanned_at));
};

}  // namespace quorvane::codec
