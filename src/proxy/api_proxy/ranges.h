#pragma once

// Byte ranges of songs for the page's player: answered from the song cache,
// or by a direct range request to the service when the player seeks far past
// the cache's download; byte ranges of local audio files; and the content
// type of audio answers, sniffed from a file's first bytes.
//
// Threads: any thread but the main one (reads wait for the network and disk);
// from_media_cache_then() never waits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/media_cache/media_cache.h"

namespace lorvane::proxy::api_proxy {

// A request URI's path followed by "?" and its query when it has one, exactly
// as received; "/" when the path is empty.
std::string path_with_query(std::string_view uri);

// The answer to a ranged GET of a song path ("/api/mp3/...") from the song
// cache; none when the request is not one for the cache (the request server
// then forwards it), or when a direct range request to the service failed.
std::optional<Response> from_media_cache(const core::AppHandle& app, const Request& request,
                                         media_cache::Waits waits = {});

// The same without waiting: false (and `done` never called) when the request
// is not one for the cache; else `done` gets what from_media_cache() answers,
// once: at once on the calling thread when the bytes are there, else on the
// service client's thread when they arrive. `done` must not wait.
bool from_media_cache_then(const core::AppHandle& app, const Request& request, media_cache::Waits waits,
                           std::function<void(std::optional<Response>)> done);

// A local audio file, whole (200) or the byte range of a "bytes=a-b" value
// (206). Missing or unsizable: 404 "gone"; a failed read: 500 "read failed".
Response serve_file(const std::filesystem::path& file, const std::optional<std::string>& range);

// The content type of audio that begins with `head`: "audio/mp4", "audio/ogg",
// "audio/wav", "audio/flac", else "audio/mpeg".
const char* audio_type(std::span<const std::uint8_t> head);

// The content type the application remembers for a song path; with 12 or
// more head bytes the type sniffed from them is remembered first.
// "audio/mpeg" when none is known.
const char* answer_type(core::App& app, const std::string& path, std::optional<std::span<const std::uint8_t>> head);

}  // namespace lorvane::proxy::api_proxy
