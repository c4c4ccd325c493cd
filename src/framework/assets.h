// Embedded web assets: the splash page files, Brotli-compressed at build time, and the icon images.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvo::fw {

struct Asset {
  std::string_view key;   // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const unsigned char> brotli;
  std::size_t size;       // bytes once decompressed
};

struct IconImage {
  int size;  // square edge in pixels
  std::span<const unsigned char> png;
};

struct EmbeddedAssets {
  std::span<const Asset> files;
  std::string_view script_hash;  // "'sha256-<base64>'" of the page script, added to every HTML page's CSP
  std::span<const IconImage> icons;
};

const Asset* find_asset(const EmbeddedAssets& assets, std::string_view key);

// The served bytes of an asset, or nothing when its stored form is damaged.
std::optional<std::string> decompress_asset(const Asset& asset);

// The origin of the embedded pages ("<scheme>://localhost") and the address of one of them
// ("index.html" -> "<scheme>://localhost/index.html").
std::string asset_origin(std::string_view scheme);
std::string asset_url(std::string_view scheme, std::string_view path);

// What the asset origin answers for a path: the file's bytes and type, and for pages the
// Content-Security-Policy header. Nothing when there is no such file or it is damaged.
struct ServedAsset {
  std::string content_type;
  std::string body;
  std::string csp;  // empty: no header
};
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view path);

// `csp` with `hash` appended to its script-src directive (one is added when there is none).
std::string csp_with_script_hash(std::string_view csp, std::string_view hash);

}  // namespace korvo::fw
