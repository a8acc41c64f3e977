/*
 * Ties curl_global_init to construction and curl_global_cleanup to destruction, and throws with
 * curl's error text when set-up fails.
 */
#include "proxy/http/library_use.h"

#include <curl/curl.h>

#include <stdexcept>

namespace lorvane::proxy::http {

LibraryUse::LibraryUse() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

LibraryUse::~LibraryUse() { curl_global_cleanup(); }

}  // namespace lorvane::proxy::http
