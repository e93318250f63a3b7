/*
 * Builds the report for a failed run from a rewritten headline and the tail of each stream. The
 * headline is the first non-blank line, standard error before standard output, or the caller's
 * fallback. The sections below it quote the streams unrewritten.
 */
#include "dreamina/run/failure_summary.hpp"

#include "base/text.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/run/lines.hpp"

namespace quorvane::dreamina {
namespace {

constexpr std::size_t kSummaryLines = 4;

std::string section(std::string_view label, std::string_view stream, std::string_view text) {
    std::string joined;
    for (const std::string& line : last_nonempty_lines(text)) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    // An empty result tells the caller to leave the section out, label included.
    if (joined.empty()) return {};
    return std::string(label) + " " + std::string(stream) + ":\n" + joined;
}

}  // namespace

std::vector<std::string> last_nonempty_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        line = base::trim_unicode_white_space(line);
        if (!line.empty()) lines.emplace_back(line);
    }
    // Six lines lose the first two; the size test keeps the iterator from pointing before the
    // beginning.
    if (lines.size() > kSummaryLines) lines.erase(lines.begin(), lines.end() - kSummaryLines);
    return lines;
}

std::string summarize_dreamina_command_failure(std::string_view label, std::string_view stdout_text,
                                               std::string_view stderr_text, std::string_view fallback) {
    const std::string headline = first_nonempty_output_line(stdout_text, stderr_text).value_or(std::string(fallback));
    std::string summary = friendly_dreamina_error(headline);
    for (const std::string& part : {section(label, "stderr", stderr_text), section(label, "stdout", stdout_text)}) {
        if (!part.empty()) summary += "\n\n" + part;
    }
    return summary;
}

}  // namespace quorvane::dreamina
