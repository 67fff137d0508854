/*
 * Chooses at compile time who answers app-scheme requests; an embedded answer is moved field by
 * field into the response type of the context, while the placeholder's is returned as it is.
 */
#include "app/page_assets.hpp"

#include "desktop/app_scheme.hpp"

#ifdef QVX_EMBEDDED_ASSETS
#include "context/assets/serve.hpp"
#endif

namespace app {

context::AssetResponse serve_page(std::string_view path) {
#ifdef QVX_EMBEDDED_ASSETS
  auto answer = context::assets::serve(context::assets::embedded_assets(), path);
  return context::AssetResponse{.status = answer.status,
                                .content_type = std::move(answer.content_type),
                                .headers = std::move(answer.headers),
                                .body = std::move(answer.body)};
#else
  return desktop::placeholder_asset(path);
#endif
}

}  // namespace app
