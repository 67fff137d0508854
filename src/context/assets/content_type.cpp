/*
 * Chooses a MIME type from an asset's leading bytes and its path. content_type first asks
 * sniff_content_type, which walks a table of signatures and then lets sniff_text look for markup
 * or a script line. Only when that finds nothing does the extension table decide, with HTML as the
 * last resort.
 */
#include "context/assets/content_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace context::assets {

namespace {

// The length test comes first, so input too short to hold the signature at that offset is simply
// no match.
bool starts_with(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// Only the text is upper-cased, so the prefix must be given in upper case or it can never match.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct Magic {
  std::string_view bytes;
  std::size_t at;
  std::string_view type;
};

// The first match wins, so "ftypavif" must stay ahead of the shorter "ftyp" at the same offset.
// The sv suffix keeps embedded zero bytes in the length: a plain C string would end at the first
// one. "\x7f" stands apart from "ELF" because E would otherwise be read as part of the hex escape.
constexpr std::array kMagic{
    Magic{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"sv},
    Magic{"\xff\xd8\xff"sv, 0, "image/jpeg"sv},
    Magic{"GIF87a"sv, 0, "image/gif"sv},
    Magic{"GIF89a"sv, 0, "image/gif"sv},
    Magic{"WEBP"sv, 8, "image/webp"sv},
    Magic{"BM"sv, 0, "image/bmp"sv},
    Magic{"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"sv},
    Magic{"\x00\x00\x02\x00"sv, 0, "image/vnd.microsoft.icon"sv},
    Magic{"ftypavif"sv, 4, "image/avif"sv},
    Magic{"wOFF"sv, 0, "application/font-woff"sv},
    Magic{"wOF2"sv, 0, "application/font-woff"sv},
    Magic{"\x00\x01\x00\x00\x00"sv, 0, "application/font-sfnt"sv},
    Magic{"OTTO"sv, 0, "application/font-sfnt"sv},
    Magic{"ID3"sv, 0, "audio/mpeg"sv},
    Magic{"\xff\xfb"sv, 0, "audio/mpeg"sv},
    Magic{"\xff\xf3"sv, 0, "audio/mpeg"sv},
    Magic{"\xff\xf2"sv, 0, "audio/mpeg"sv},
    Magic{"OggS"sv, 0, "audio/ogg"sv},
    Magic{"fLaC"sv, 0, "audio/x-flac"sv},
    Magic{"WAVE"sv, 8, "audio/x-wav"sv},
    Magic{"ftyp"sv, 4, "video/mp4"sv},
    Magic{"\x1a\x45\xdf\xa3"sv, 0, "video/webm"sv},
    Magic{"\x00\x61\x73\x6d"sv, 0, "application/wasm"sv},
    Magic{"%PDF-"sv, 0, "application/pdf"sv},
    Magic{"PK\x03\x04"sv, 0, "application/zip"sv},
    Magic{"\x1f\x8b"sv, 0, "application/gzip"sv},
    Magic{"\x7f" "ELF"sv, 0, "application/x-executable"sv},
    Magic{"7z\xbc\xaf\x27\x1c"sv, 0, "application/x-7z-compressed"sv},
    Magic{"Rar!\x1a\x07"sv, 0, "application/vnd.rar"sv},
    Magic{"{\\rtf"sv, 0, "application/rtf"sv},
    Magic{"SQLite format 3\x00"sv, 0, "application/vnd.sqlite3"sv},
};

// Leading tags that mark an HTML document (after white space, without regard to case); the
// tag must be followed by a space or ">".
constexpr std::array kHtmlTags{"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv,
                               "<H1"sv,            "<DIV"sv,   "<FONT"sv,  "<TABLE"sv,  "<A"sv,
                               "<STYLE"sv,         "<TITLE"sv, "<B"sv,     "<BODY"sv,   "<BR"sv,
                               "<P"sv,             "<!--"sv};

std::string_view sniff_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                              bytes[i] == '\r' || bytes[i] == '\f')) {
    ++i;
  }
  const std::string_view rest = bytes.substr(i);
  for (const auto tag : kHtmlTags) {
    if (!iequals_prefix(rest, tag)) continue;
    // A tag that ends the input has no following character to check, so it does not count.
    if (rest.size() == tag.size()) continue;
    const char next = rest[tag.size()];
    // The next character tells a whole tag from a mere prefix: "<body>" also begins with "<B", but
    // the "o" after it rejects that entry and the search goes on to "<BODY". A comment opener is
    // accepted whatever follows.
    if (next == ' ' || next == '>' || tag == "<!--"sv) return "text/html";
  }
  if (starts_with(rest, "<?xml")) return "text/xml";
  // Tested on the untrimmed bytes, since this marker counts only at the very start.
  if (starts_with(bytes, "#!")) return "text/x-shellscript";
  return {};
}

// Keys are compared with regard to case. Keep the size equal to the number of rows: a spare row
// would have an empty key, which matches a path ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
}};

}  // namespace

std::string_view sniff_content_type(std::string_view bytes) {
  // "RIFF" precedes the WEBP and WAVE markers at offset 8.
  for (const Magic& m : kMagic) {
    // Applies to every row with offset 8, so a new signature at that offset would also need the
    // "RIFF" lead.
    if (m.at == 8 && !starts_with(bytes, "RIFF")) continue;
    if (starts_with(bytes, m.bytes, m.at)) return m.type;
  }
  return sniff_text(bytes);
}

std::string_view content_type(std::string_view bytes, std::string_view path) {
  // An SVG file may open with an XML declaration, which sniffing would report as text/xml; the
  // extension decides instead.
  if (!path.ends_with(".svg")) {
    const std::string_view sniffed = sniff_content_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  const std::size_t dot = path.rfind('.');
  // "/assets/app.min.js" gives "js". A path without a dot is compared as a whole, and one like
  // "/a.b/c" gives "b/c"; neither form names an extension, so both end as HTML.
  const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [extension, type] : kByExtension) {
    if (last == extension) return type;
  }
  return "text/html";
}

}  // namespace context::assets
