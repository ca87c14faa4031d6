/*
 * Answers the web view's requests for the app scheme from an in-memory lookup. RegisterAssetScheme
 * hands a heap copy of the lookup to the web context, and WebKit passes it back to Serve as user
 * data with each request. Serve either finishes the request with an error or wraps the found bytes
 * in a stream and sends them with the security headers.
 */
#include "gui/asset_scheme.h"

#include <string>

#include "gui/web_safety.h"

namespace nolvo::gui {

namespace {

void Serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<AssetLookup*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = AssetPathOf(uri != nullptr ? uri : "");
  // An address that maps to no path and a path the lookup doesn't know both end in the same
  // not-found error.
  const auto file = path ? lookup(*path) : std::nullopt;
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the interface: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream borrows the bytes and has no function to free them, which is why they must outlive
  // each response.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  // A string_view need not end in a null byte, but the C calls below need one.
  const std::string contentType(file->contentType);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(ContentSecurityPolicy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own reference to the response, and the response one to the stream, so
  // the local ones are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void RegisterAssetScheme(WebKitWebContext* context, AssetLookup lookup) {
  const std::string scheme(kAppScheme);
  // The context owns this copy and deletes it through the last argument once the scheme's handler
  // is discarded.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), Serve, new AssetLookup(std::move(lookup)),
                                         [](gpointer data) { delete static_cast<AssetLookup*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace nolvo::gui
