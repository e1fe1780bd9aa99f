// Server-sent events in HTTP/1.1 chunks.
#include "cli/EventStream.h"

#include <cstdio>

namespace cardreader::cli {

// Frames text as one HTTP/1.1 chunk: its length in lowercase hex, CRLF, the text, CRLF; 13 bytes
// give "d\r\n…\r\n". Empty text gives "0\r\n\r\n", the same as LastChunk, which ends the body.
std::string Chunk(std::string_view text) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    std::string chunk;
    chunk.reserve(text.size() + 24);
    chunk += size;
    chunk += text;
    chunk += "\r\n";
    return chunk;
}

std::string EventChunk(const CardService::Event& event, bool withJpeg) {
    // Any kind other than Card is sent as "removed". The retry line has EventSource reconnect
    // after 2000 ms, and the id comes back as Last-Event-ID.
    const bool card = event.kind == CardService::Event::Kind::Card;
    return Chunk("id: " + std::to_string(event.id) + "\nretry: 2000\nevent: " + (card ? "card" : "removed") +
                 "\ndata: " + (withJpeg ? event.dataWithJpeg : event.data) + "\n\n");
}

}  // namespace cardreader::cli
