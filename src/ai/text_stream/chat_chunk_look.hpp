#pragma once
// The ways a chat chunk can be compared with the bytes remembered around the
// last one's text. The widest the processor has is taken; tests ask for each
// in turn, so that every way is checked on any machine that can run it.
namespace quorvane::ai::detail {

enum class ChatChunkLookPath : unsigned char {
    Plain,   // 16 bytes a step
    Avx2,    // 32 bytes a step
    Avx512,  // 64 bytes a step, runs of chunks only (one chunk alone as Avx2)
};

bool chat_chunk_look_available(ChatChunkLookPath path);
// The way every memo takes from now on; false (and nothing changed) when the
// processor lacks it.
bool use_chat_chunk_look(ChatChunkLookPath path);
ChatChunkLookPath chat_chunk_look();

}  // namespace quorvane::ai::detail
