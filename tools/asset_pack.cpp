// Build step: embeds the local pages into the program.
//
//   asset_pack <out.cpp> <built-in origin> <page.html>...
//
// Each page gets the build's origin in place of its origin placeholder, is checked for the
// shape the serving rules rely on (one inline script without a nonce, one style element
// carrying the style nonce placeholder), is compressed with Brotli and has the SHA-256 digest
// of its inline script computed from the very text that is stored. The result is a C++ file
// holding the constant table that `embedded_pages()` exposes.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/names.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/result.h"

namespace {

using tavrin::fail;
using tavrin::Result;
namespace names = tavrin::platform::names;

constexpr std::string_view kOriginPlaceholder = "__TAVRIN_ORIGIN__";

struct PackedPage {
  std::string path;    // asset path, "/" + file name
  std::string stored;  // Brotli stream
  std::size_t plain_size = 0;
  std::string script_hash;  // "'sha256-…'"
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The origin is pasted into a script string literal: allow only what an origin can hold so
// that nothing can end the literal or the script element.
Result<void> check_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || origin.size() == scheme_end + 3) {
    return fail("the built-in origin must read scheme://host[:port], got \"" + std::string(origin) + "\"");
  }
  for (unsigned char c : origin) {
    if (!(std::isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '[' || c == ']')) {
      return fail("the built-in origin holds a character an origin cannot: \"" + std::string(origin) + "\"");
    }
  }
  if (origin.back() == '/') return fail("the built-in origin must not end with \"/\"");
  return {};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Returns the text of the one inline script element, after checking the page's shape.
Result<std::string> inline_script_text(const std::string& page) {
  const std::string lower = lowercase(page);
  if (count(lower, "<script") != 1 || count(lower, "</script") != 1) {
    return fail("the page must hold exactly one script element");
  }
  const auto open = lower.find("<script");
  // A bare opening tag: no nonce, no src, no type that would stop it from running inline.
  if (lower.compare(open, 8, "<script>") != 0) {
    return fail("the script element must be a bare <script> (no nonce, no attributes)");
  }
  const auto body = open + 8;
  const auto close = lower.find("</script>", body);
  if (close == std::string::npos) return fail("the script element is not closed by </script>");
  std::string script = page.substr(body, close - body);
  if (script.find_first_not_of(" \t\r\n") == std::string::npos) return fail("the script element is empty");

  if (count(lower, "<style") != 1 || count(lower, "</style>") != 1) {
    return fail("the page must hold exactly one style element");
  }
  const auto style_open = lower.find("<style");
  const auto style_tag_end = lower.find('>', style_open);
  const std::string expected_attribute = "nonce=\"" + std::string(names::kStyleNoncePlaceholder) + "\"";
  if (style_tag_end == std::string::npos ||
      page.substr(style_open, style_tag_end - style_open).find(expected_attribute) == std::string::npos) {
    return fail("the style element must carry " + expected_attribute);
  }
  if (count(page, names::kStyleNoncePlaceholder) != 1) {
    return fail("the style nonce placeholder may appear only in the style element");
  }
  if (page.find(names::kScriptNoncePlaceholder) != std::string::npos) {
    return fail("the page must not hold the script nonce placeholder: its script is allowed by digest");
  }
  return script;
}

Result<std::string> brotli_compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    return fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<PackedPage> pack(const std::filesystem::path& file, std::string_view origin) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (!in.good() && !in.eof()) return fail("cannot read " + file.string());

  const std::string page = replace_all(buffer.str(), kOriginPlaceholder, origin);
  auto script = inline_script_text(page);
  if (!script) return fail(file.string() + ": " + script.error());
  auto stored = brotli_compress(page);
  if (!stored) return fail(file.string() + ": " + stored.error());

  const auto digest = tavrin::sha256(std::string_view(*script));
  PackedPage packed;
  packed.path = "/";
  packed.path += file.filename().string();
  packed.stored = std::move(*stored);
  packed.plain_size = page.size();
  packed.script_hash = "'sha256-" + tavrin::base64_encode(digest) + "'";
  return packed;
}

// Octal escapes are at most three digits, so a following digit can never be swallowed into
// an escape (as happens with "\x").
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\n      \"";
  std::size_t on_line = 0;
  for (unsigned char c : bytes) {
    if (on_line == 24) {
      out += "\"\n      \"";
      on_line = 0;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\%03o", c);
    out += escape;
    ++on_line;
  }
  out += '"';
  return out;
}

std::string generate(const std::vector<PackedPage>& pages) {
  std::string out;
  out += "// Generated by tools/asset_pack.cpp from dist/. Do not edit.\n";
  out += "#include <array>\n#include <span>\n\n#include \"config/assets.h\"\n\n";
  out += "namespace tavrin {\nnamespace {\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out += "// " + pages[i].path + ": " + std::to_string(pages[i].plain_size) + " bytes of text, " +
           std::to_string(pages[i].stored.size()) + " stored\n";
    out += "constexpr char kPage" + std::to_string(i) + "[] =" + cpp_literal(pages[i].stored) + ";\n\n";
  }
  out += "constexpr std::array<EmbeddedPage, " + std::to_string(pages.size()) + "> kPages{{\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string name = "kPage" + std::to_string(i);
    out += "    {\"" + pages[i].path + "\", std::string_view(" + name + ", sizeof " + name + " - 1), \"" +
           pages[i].script_hash + "\"},\n";
  }
  out += "}};\n\n}  // namespace\n\n";
  out += "std::span<const EmbeddedPage> embedded_pages() { return kPages; }\n\n";
  out += "}  // namespace tavrin\n";
  return out;
}

// Asset paths are written into string literals: keep them to plain file-name characters.
bool plain_file_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: asset_pack <out.cpp> <built-in origin> <page.html>...\n";
    return 2;
  }
  const std::filesystem::path out_path = argv[1];
  const std::string_view origin = argv[2];
  if (auto ok = check_origin(origin); !ok) {
    std::cerr << "asset_pack: " << ok.error() << "\n";
    return 1;
  }

  std::vector<PackedPage> pages;
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    if (!plain_file_name(file.filename().string())) {
      std::cerr << "asset_pack: unsupported page file name " << file << "\n";
      return 1;
    }
    auto packed = pack(file, origin);
    if (!packed) {
      std::cerr << "asset_pack: " << packed.error() << "\n";
      return 1;
    }
    const bool repeated = std::any_of(pages.begin(), pages.end(), [&](const PackedPage& p) { return p.path == packed->path; });
    if (repeated) {
      std::cerr << "asset_pack: two pages named " << packed->path << "\n";
      return 1;
    }
    pages.push_back(std::move(*packed));
  }
  std::sort(pages.begin(), pages.end(), [](const PackedPage& a, const PackedPage& b) { return a.path < b.path; });

  const std::filesystem::path temporary = out_path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << generate(pages);
    if (!out.flush()) {
      std::cerr << "asset_pack: cannot write " << temporary << "\n";
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, out_path, error);
  if (error) {
    std::cerr << "asset_pack: cannot write " << out_path << ": " << error.message() << "\n";
    return 1;
  }
  return 0;
}
