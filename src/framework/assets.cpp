/*
 * Finds embedded Brotli-compressed files by key, decompresses them, and answers asset-origin
 * requests. HTML pages also get a Content-Security-Policy with the page script's hash added to
 * script-src.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

namespace korvo::fw {

const Asset* find_asset(const EmbeddedAssets& assets, std::string_view key) {
  // A linear scan; the first file with an equal key wins.
  for (const Asset& a : assets.files) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  // The buffer is sized to the recorded size. Output of any other length, shorter included, is
  // treated as damage.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                         reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

std::string asset_origin(std::string_view scheme) { return std::string(scheme) + "://localhost"; }

std::string asset_url(std::string_view scheme, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return asset_origin(scheme) + "/" + std::string(path);
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view path) {
  // An empty path or "/" serves "/index.html". Any other path is used verbatim as the key, so it
  // must carry its leading "/".
  const std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  const Asset* asset = find_asset(assets, key);
  if (!asset) return std::nullopt;
  auto body = decompress_asset(*asset);
  if (!body) return std::nullopt;
  ServedAsset out;
  const bool html = asset->mime == "text/html";
  out.content_type = html ? "text/html; charset=utf-8" : std::string(asset->mime);
  out.body = std::move(*body);
  if (html) out.csp = csp_with_script_hash(csp, assets.script_hash);
  return out;
}

std::string csp_with_script_hash(std::string_view csp, std::string_view hash) {
  // With no hash, the policy comes back unchanged.
  if (hash.empty()) return std::string(csp);
  std::string out(csp);
  const auto at = out.find("script-src");
  if (at == std::string::npos) {
    out += "; script-src ";
    out += hash;
    return out;
  }
  // The hash goes at the end of the first script-src directive: "script-src 'self'; img-src x"
  // becomes "script-src 'self' H; img-src x".
  auto end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  out.insert(end, " " + std::string(hash));
  return out;
}

}  // namespace korvo::fw
