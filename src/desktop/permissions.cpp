#include "desktop/permissions.hpp"

#include "desktop/app_scheme.hpp"

namespace desktop {

namespace {

// The page's URI lies under the application's origin: the origin followed by the path.
bool from_app_origin(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
         uri[kAppOrigin.size()] == '/';
}

}  // namespace

bool grant_user_media(const MediaRequest& request, MediaGrants grants) {
  if (request.display || (!request.audio && !request.video)) return false;
  if (!from_app_origin(request.page_uri)) return false;
  if (request.audio && !grants.microphone) return false;
  if (request.video && !grants.camera) return false;
  return true;
}

}  // namespace desktop
