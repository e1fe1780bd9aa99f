// The bytes of an /events stream: its head, each event as a chunk, the
// comments that keep proxies awake, and the last chunk. No I/O here.
#pragma once

#include <string>
#include <string_view>

#include "cli/Service.h"

namespace cardreader::cli {

// One chunk of a chunked body holding text.
std::string Chunk(std::string_view text);

// An event as the chunk that carries it.
std::string EventChunk(const CardService::Event& event, bool withJpeg);

inline constexpr std::string_view StreamOpenedComment = ": cardread events\n\n";
inline constexpr std::string_view KeepAliveComment = ": keep-alive\n\n";
inline constexpr std::string_view LastChunk = "0\r\n\r\n";

}  // namespace cardreader::cli
