// Runtime output split into pieces at any bytes: the line reader and the
// reply-line classification give the same replies and warnings as for the
// output read in one piece.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/value.hpp"
#include "extensions/runtime_protocol.hpp"
#include "process/line_io.hpp"

namespace {

using quorvane::extensions::ReplyLine;
using quorvane::process::LineReader;

// Small enough that long lines are refused now and then.
constexpr std::size_t kLineLimit = 256;

std::string describe(const ReplyLine& line) {
    switch (line.kind) {
        case ReplyLine::Kind::Blank: return "blank";
        case ReplyLine::Kind::NonProtocol: return "warn " + std::to_string(line.bytes);
        case ReplyLine::Kind::Unparsable: return "parse " + line.detail;
        case ReplyLine::Kind::Mismatched: return "mismatch " + line.detail;
        case ReplyLine::Kind::Reply: {
            auto result = quorvane::extensions::reply_result("x", line.reply);
            return "reply " + quorvane::codec::write_json(line.reply) + (result ? " ok" : " " + result.error());
        }
    }
    return "?";
}

// Everything the reader and the classification make of `input`, written to
// the pipe in pieces that end at `cuts`.
std::vector<std::string> transcript(std::string_view input, const std::vector<std::size_t>& cuts) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    LineReader reader(quorvane::process::Fd(fds[0]), kLineLimit);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (::write(fds[1], input.data() + from, cut - from) != static_cast<ssize_t>(cut - from)) std::abort();
        reader.pump();
        from = cut;
    }
    if (::write(fds[1], input.data() + from, input.size() - from) != static_cast<ssize_t>(input.size() - from))
        std::abort();
    ::close(fds[1]);
    std::vector<std::string> out;
    for (;;) {
        LineReader::Read read = reader.read_line(std::nullopt);
        if (read.outcome == LineReader::Outcome::End) break;
        if (read.outcome == LineReader::Outcome::Error) {
            out.push_back("error " + read.error);
            continue;
        }
        out.push_back(describe(quorvane::extensions::classify_reply_line(read.line, "req-1")));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes choose the cuts; the rest must fit the pipe in one write.
    if (size < 2 || size > 32768) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::size_t first = input.empty() ? 0 : data[0] * input.size() / 256;
    std::size_t second = input.empty() ? 0 : data[1] * input.size() / 256;
    if (first > second) std::swap(first, second);
    if (transcript(input, {}) != transcript(input, {first, second})) std::abort();
    return 0;
}
