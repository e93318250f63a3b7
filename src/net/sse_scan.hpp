#pragma once
// The ways the event-stream decoder can read its chunks. The widest one the
// processor has is taken; tests ask for each in turn, so that every way is
// checked on any machine that can run it.
namespace quorvane::net::detail {

enum class SseScanPath : unsigned char {
    Plain,   // 16 bytes a step, line by line
    Avx2,    // windows of 64-byte blocks, 32 bytes a step
    Avx512,  // the same, 64 bytes a step
};

bool sse_scan_path_available(SseScanPath path);
// The way feed() takes from now on, for all decoders; false (and nothing
// changed) when the processor lacks it.
bool use_sse_scan_path(SseScanPath path);
SseScanPath sse_scan_path();

}  // namespace quorvane::net::detail
