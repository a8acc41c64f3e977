#pragma once

// Answers to the page's own URI schemes, shared by the launcher (interface
// files) and the program (API requests).

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace lorvane::shell {

// A stream over a copy of the bytes, owned by the stream.
inline GInputStream* stream_of(const void* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Finishes the request with a plain-text answer and its status.
inline void finish_plain(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  GInputStream* stream = stream_of(text.data(), text.size());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace lorvane::shell
