// The page guard: a web-process extension that decides every request of a page's top-level document,
// each redirect hop included, before it leaves the web process. What is not on the application's
// allow list is rewritten to the stopped scheme, whose load then fails in the application; the
// window's load-failed (which only the top-level frame reports) hands the address to its hook.
// Embedded frames are left alone: they can never make the application open anything.
#include <libsoup/soup.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "framework/navigation_rules.h"

namespace {

using korvo::fw::NavigationAllowList;

struct Guard {
  bool valid = false;  // without valid rules every top-level load is stopped
  std::string token;
  NavigationAllowList list;
};
Guard guard;

// The address that a page whose top-level load was stopped keeps reporting until its next load.
constexpr const char* stopped_key = "page-guard-stopped-first-hop";

// Whether a request is the page's own document (a first hop or a redirect hop). The engine sends
// Sec-Fetch-Dest with the request for addresses it trusts ("document" only for the top-level
// frame; a page cannot set it). Without it, the page's address is the top-level load's address: set
// before the first hop is sent and moved on only after each redirect hop. A wrong "yes" can only
// stop a load (nothing opens outside for an embedded frame); a wrong "no" lets it through to the
// application's second check on the response.
bool is_top_level_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect) {
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page_uri = webkit_web_page_get_uri(page);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr) {
    return g_ascii_strcasecmp(dest, "document") == 0;
  }
  const bool same = g_strcmp0(uri, page_uri) == 0 || (redirect && g_strcmp0(webkit_uri_response_get_uri(redirect), page_uri) == 0);
  if (!same) return false;
  // The page still reports an address we stopped: a request that takes no HTML is a resource of the
  // document that stayed, not a new top-level load.
  const auto* stopped = static_cast<const char*>(g_object_get_data(G_OBJECT(page), stopped_key));
  const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
  return !(stopped && g_strcmp0(stopped, page_uri) == 0 && accept && !g_strstr_len(accept, -1, "text/html"));
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect, gpointer) {
  if (!is_top_level_document(page, request, redirect)) return FALSE;
  const std::string uri = webkit_uri_request_get_uri(request);
  if (guard.valid && korvo::fw::navigation_allowed(guard.list, uri)) return FALSE;
  // Cancelling the request instead would commit an empty page over the current one (first hop) or
  // lose the address (redirect hop); a request for the stopped scheme fails with the address in it.
  webkit_uri_request_set_uri(request, korvo::fw::stopped_address(guard.token, uri).c_str());
  if (!redirect) g_object_set_data_full(G_OBJECT(page), stopped_key, g_strdup(uri.c_str()), g_free);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// The rules: (token, allowed origins, stopped path prefixes).
Guard guard_from(GVariant* data) {
  Guard g;
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(sasas)"))) return g;
  const char* token = nullptr;
  GVariantIter* origins = nullptr;
  GVariantIter* prefixes = nullptr;
  g_variant_get(data, "(&sasas)", &token, &origins, &prefixes);
  g.token = token;
  const char* s = nullptr;
  while (g_variant_iter_next(origins, "&s", &s)) g.list.origins.emplace_back(s);
  while (g_variant_iter_next(prefixes, "&s", &s)) g.list.stopped_path_prefixes.emplace_back(s);
  g_variant_iter_free(origins);
  g_variant_iter_free(prefixes);
  g.valid = !g.token.empty();
  return g;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  guard = guard_from(const_cast<GVariant*>(data));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
