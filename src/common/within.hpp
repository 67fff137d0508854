// Path containment, decided on path components.
#pragma once

#include <filesystem>

namespace common {

// Whether `inner` is `outer` or lies below it, comparing their components one by one: "/a/b"
// holds "/a/b" and "/a/b/c" but not "/a/bc". Nothing is resolved: no link is followed and "."
// and ".." are compared as names, so callers pass canonical (or otherwise normalised) paths
// when those matter. Empty components (a trailing or doubled separator) are ignored, so
// "/a/b/" is "/a/b". An absolute path never lies within a relative one or the other way round,
// and an empty `outer` holds nothing. Any thread may call it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace common
