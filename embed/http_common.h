// What the HTTP embedder and reranker share: the client options, the bearer header and one
// POST whose reply must be JSON, with the messages both report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "types/json.h"
#include "types/result.h"

namespace korvane::embed {

// No time-out of our own (a model may take long on a large batch); plain http allowed, since
// teams run these services on their own hosts; replies bounded in size.
http::Options endpoint_options();

// `Authorization: Bearer <key>`, or nothing for an empty key.
std::vector<http::Header> bearer_headers(const std::string& key);

// POSTs `body` to `url` and returns the reply's body. Error, with `what` "embeddings" or
// "rerank": "<what> request to <url> failed: <error>" for a transport failure or a status of 400
// or more. The URL is shown without its user:password@ part.
Result<std::string> post_for_body(http::HttpClient& client, const std::string& url,
                                  const std::string& body, const std::vector<http::Header>& headers,
                                  std::string_view what);

// The error for a reply that does not parse: "<what> response from <url> is not JSON" over the
// parser's message.
Error not_json(std::string_view what, const std::string& url, std::string parser_message);

// `post_for_body`, then the reply parsed, or `not_json`.
Result<Json> post_for_json(http::HttpClient& client, const std::string& url,
                           const std::string& body, const std::vector<http::Header>& headers,
                           std::string_view what);

}  // namespace korvane::embed
