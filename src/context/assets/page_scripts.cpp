/*
 * Finds inline scripts with a small scanner instead of a full HTML parser, and computes CSP
 * digests of script text. inline_scripts moves from one "<" to the next, using tag_end to find
 * where a start tag closes and has_src to leave out external scripts. The views it returns point
 * into the caller's html, which must outlive them. inline_script_digest can take such a view; it
 * normalises line breaks and hashes through csp_digest.
 */
#include "context/assets/page_scripts.hpp"

#include <cctype>

#include "common/crypto.hpp"

namespace context::assets {

namespace {

// The cast is needed because std::tolower is undefined for negative char values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of `needle` (lower case) in `text` at or after `from`, ignoring case.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attribute text of a start tag names a "src" attribute.
bool has_src(std::string_view attributes) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (is_space(attributes[i]) || attributes[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attributes.size() && !is_space(attributes[i]) && attributes[i] != '=' &&
           attributes[i] != '/') {
      ++i;
    }
    std::string name;
    for (char c : attributes.substr(name_start, i - name_start)) name.push_back(lower(c));
    // The whole name is compared, so "data-src" does not count.
    if (name == "src") return true;
    while (i < attributes.size() && is_space(attributes[i])) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      // The value is stepped over as a unit, so that in title="a src=b" the quoted src is not
      // taken for an attribute.
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        while (i < attributes.size() && attributes[i] != quote) ++i;
        ++i;
      } else {
        while (i < attributes.size() && !is_space(attributes[i])) ++i;
      }
    }
    // Forces progress when a round consumed nothing, so that the loop must end.
    if (i == name_start) ++i;
  }
  return false;
}

// End of the start tag that begins at `open` ('<'), honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t open) {
  char quote = 0;
  for (std::size_t i = open; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t end = html.find("-->", lt + 4);
      // An unclosed comment swallows the rest of the document, and the scan ends with what was
      // found so far.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    // "<script" has 7 characters; the one after it must end the name, so "<scripted>" is passed
    // over.
    const std::size_t name_end = lt + 7;
    if (ifind(html.substr(lt, 7), "<script", 0) != 0 || name_end >= html.size() ||
        !(is_space(html[name_end]) || html[name_end] == '>' || html[name_end] == '/')) {
      i = lt + 1;
      continue;
    }
    const std::size_t gt = tag_end(html, lt);
    if (gt == std::string_view::npos) break;
    // Everything up to the closing tag is script text, so a "<" or a comment opener inside it is
    // never examined as markup. A script without a closing tag is dropped.
    const std::size_t close = ifind(html, "</script", gt + 1);
    if (close == std::string_view::npos) break;
    if (!has_src(html.substr(name_end, gt - name_end))) {
      out.push_back(html.substr(gt + 1, close - gt - 1));
    }
    // Resumes behind the end tag for external scripts too, so their content is skipped as well.
    const std::size_t close_end = html.find('>', close);
    i = close_end == std::string_view::npos ? html.size() : close_end + 1;
  }
  return out;
}

std::string csp_digest(std::string_view bytes) {
  const common::Sha256Digest d = common::sha256(bytes);
  return "'sha256-" +
         common::base64_encode({reinterpret_cast<const char*>(d.data()), d.size()}) + "'";
}

std::string inline_script_digest(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      text.push_back('\n');
      // A pair "\r\n" yields one line break and a lone "\r" also yields one: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      text.push_back(script[i]);
    }
  }
  return csp_digest(text);
}

}  // namespace context::assets
