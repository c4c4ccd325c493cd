// The asset origin: the embedded pages, and the command address pages call the application through.
#include <libsoup/soup.h>

#include <cstdint>
#include <utility>

#include "framework/gtk/backend.h"

namespace korvo::fw {
namespace {

// Serves the application's custom URI scheme: paths under /ipc/ become command calls, and every
// other path is answered from the embedded assets along with their content security policy.
// register_asset_scheme connects on_scheme_request to the web context. handle_call reads the
// request, judges it under the ACL lock, then parks it in waiting_calls under a fresh number. Its
// responder later queues a task on the UI thread that looks that number up and finishes the
// request, so a request already released by drop_waiting_calls is skipped.
struct Header {
  const char* name;
  std::string value;
};

void finish_response(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                     const std::string& body, std::initializer_list<Header> headers) {
  // The body is copied into the GBytes, and the stream keeps its own reference, so the bytes can
  // be released at once.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const Header& h : headers) {
    // A header with an empty value is left out; a call whose verdict has no page origin therefore
    // gets no Access-Control-Allow-Origin.
    if (!h.value.empty()) soup_message_headers_append(soup_headers, h.name, h.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The request's body, read no further than one byte past the bridge's limit.
struct RequestBody {
  std::string bytes;
  bool too_large = false;
};
// Reads in 4096-byte chunks until end of stream or error (n <= 0). With a limit of 10000, the
// third chunk brings the total to 12288 and stops the read, so the caller never sees a partial
// body.
RequestBody read_request_body(WebKitURISchemeRequest* request) {
  RequestBody body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[4096];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.bytes.append(buf, static_cast<std::size_t>(n));
    if (body.bytes.size() > max_call_body) {
      body.too_large = true;
      // Clearing keeps oversized data out of CallRequest; only the flag reports it.
      body.bytes.clear();
      break;
    }
  }
  g_object_unref(in);
  return body;
}

void finish_call(WebKitURISchemeRequest* request, bool ok, const std::string& body, const std::string& origin) {
  const BridgeReply reply = bridge_reply(ok);
  finish_response(request, reply.status, reply.content_type, body,
                  {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}});
}

void handle_call(AppState& s, WebKitURISchemeRequest* request, std::string command) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* w = view ? window_of_view(s, view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const RequestBody body = read_request_body(request);
  CallRequest call_request{command};
  // A view with no window entry leaves the label and page URL empty for judge_call to weigh.
  if (w) call_request.label = w->label, call_request.page_url = w->page_url;
  if (origin) call_request.origin_header = origin;
  call_request.method = method ? method : "";
  call_request.body = body.bytes;
  call_request.body_too_large = body.too_large;
  CallVerdict verdict;
  {
    // The admissions table is read only under acl_lock.
    std::lock_guard g(s.acl_lock);
    verdict = judge_call(call_request, s.admissions, asset_origin(s.builder.context.scheme));
  }
  // A refused call is answered immediately with a 403 and spends no call number.
  if (verdict.kind == CallVerdictKind::refused) {
    finish_response(request, 403, "text/plain; charset=utf-8", "refused", {{"Cache-Control", "no-store"}});
    return;
  }
  // The request waits in the application's table; the reply, sent from any thread, carries only its
  // number, so a reply that the loop's end dropped holds nothing of the toolkit.
  const std::uint64_t number = ++s.last_call;
  // The table holds its own reference, released either by the queued reply task or by
  // drop_waiting_calls, whichever removes the entry first.
  s.waiting_calls.emplace(number, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  auto responder = std::make_shared<Responder>(
      [state = s.self.lock(), number, origin = verdict.page_origin](bool ok, std::string reply) {
        queue_on_ui(*state, [state, number, origin, ok, reply = std::move(reply)] {
          const auto waiting = state->waiting_calls.find(number);
          if (waiting == state->waiting_calls.end()) return;
          WebKitURISchemeRequest* request = waiting->second;
          state->waiting_calls.erase(waiting);
          finish_call(request, ok, reply, origin);
          g_object_unref(request);
        });
      },
      s.builder.context.texts.call_dropped);
  // A rejected call still goes through the responder, so its error reply follows the same path and
  // carries the page origin.
  if (verdict.kind == CallVerdictKind::rejected) {
    responder->reject(std::move(verdict.error));
    return;
  }
  Call call{command, std::move(verdict.args), Caller{w->label, w->page_url}, responder};
  // If no command handler is set, or the handler returns false, the call is answered with
  // command_not_found.
  if (!s.builder.on_command || !s.builder.on_command(handle_of(s), call)) responder->reject(command_not_found(command));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<AppState*>(data);
  const Context& ctx = s.builder.context;
  const std::string path = webkit_uri_scheme_request_get_path(request);
  // For example, "/ipc/save%20file" becomes the command "save file"; the +5 skips "/ipc/". An
  // unescape failure yields an empty command.
  if (path.starts_with("/ipc/")) {
    gchar* name = g_uri_unescape_string(path.c_str() + 5, nullptr);
    handle_call(s, request, name ? name : "");
    g_free(name);
    return;
  }
  const auto served = serve_asset(ctx.assets, ctx.csp, path);
  // A missing asset finishes with a GIO not-found error rather than an HTTP 404 response.
  if (!served) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  finish_response(request, 200, served->content_type, served->body, {{"Content-Security-Policy", served->csp}});
}

}  // namespace

void drop_waiting_calls(AppState& s) {
  // The table is emptied before the references are dropped, so any later reply task finds no entry
  // and does nothing.
  for (const auto& [number, request] : std::exchange(s.waiting_calls, {})) g_object_unref(request);
}

void register_asset_scheme(AppState& s) {
  const std::string& scheme = s.builder.context.scheme;
  webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), on_scheme_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  // Marked secure and CORS-enabled so that pages served from the scheme can make fetch calls to
  // their own /ipc/ paths.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace korvo::fw
