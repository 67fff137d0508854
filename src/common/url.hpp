// The one URL parser for texts that users, pages and the system hand to the host.
//
// Links come from web pages and from people, so they are read the way a web browser reads
// them, not by the strict URI grammar: spaces, "|", non-ASCII paths and queries and
// internationalised host names are all ordinary in a link a user clicks.
#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "common/result.hpp"

namespace common::url {

// Parses `text` as an absolute URL by the rules of web browsers and returns its normalised
// form, which is plain ASCII and valid by RFC 3986:
// - leading and trailing spaces and control characters are ignored, and tabs and line breaks
//   anywhere are dropped;
// - the scheme is lower-cased; the "special" schemes (http, https, ws, wss, ftp, file)
//   accept "\" for "/" and any number of slashes after the colon, must have a host (except
//   file), lose their default port and resolve "." and ".." path segments;
// - the host of a special URL is percent-decoded, internationalised through IDNA (UTS #46,
//   non-transitional) and lower-cased, or read as an IPv4 address (also in the short and
//   hexadecimal forms browsers accept) or a bracketed IPv6 address; other schemes keep their
//   host as written;
// - every character outside the URI grammar (spaces, "|", "^", quotes, non-ASCII text, a
//   "%" that starts no escape) is percent-encoded as UTF-8;
// - an empty user name and password are dropped.
// Fails with a Chinese text naming the fault (no scheme, empty host, a host that is no
// valid domain or address, a bad port). The result serves for checks only: callers that
// pass a link on pass the text they were given, never this form.
Result<boost::urls::url> parse(std::string_view text);

// True for the schemes browsers treat as hierarchical with a host: "http", "https", "ws",
// "wss", "ftp" and "file". `scheme` must already be lower case.
bool is_special(std::string_view scheme);

}  // namespace common::url
