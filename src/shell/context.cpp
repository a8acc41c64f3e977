/*
 * Builds the start-up context and refuses to start when the embedded interface cannot serve the
 * window: the window's page must be among the embedded files, and every file must decompress. It
 * then writes the content-security policy, where inline scripts run only through the embedded
 * hashes.
 */
#include "shell/context.h"

#include <stdexcept>

#include "shell/assets.h"

namespace lorvane::shell {

Context build_context() {
  Context ctx;
  // The window's page name is looked up as a URL path, so "index.html" becomes "/index.html".
  const auto* page = assets::find("/" + ctx.window.page);
  if (!page) throw std::runtime_error("the interface files have no " + ctx.window.page);
  for (const auto& asset : assets::table()) {
    // Every file is decompressed once here so that damage shows at start-up; the decompressed text
    // itself is thrown away.
    if (!assets::contents(asset)) throw std::runtime_error("the interface file " + std::string(asset.path) + " is damaged");
  }
  std::string scripts = "'self'";
  // With no hashes, script-src is only 'self'.
  if (!assets::script_hashes().empty()) scripts += " " + std::string(assets::script_hashes());
  ctx.csp = "default-src 'self'; script-src " + scripts +
            "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: lorvane-api:; "
            "media-src 'self' blob: lorvane-api:; connect-src 'self' lorvane-api:; font-src 'self' data:; "
            "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
  return ctx;
}

}  // namespace lorvane::shell
