/*
 * Builds the JSON envelopes that API answers share and writes them into an HttpResponse with the
 * JSON content type; errors carry a code, which errorCodeForStatus can derive from a bare status.
 */
#include "ApiEnvelope.h"

namespace astrelo {

namespace {
// A path or message with bytes that are not UTF-8 is still answered, those bytes replaced.
std::string dump(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

bool isApiPath(const std::string& path) {
    // A prefix test anchored at position 0: "/api" and "/api/x" match, "/apis" does not.
    return path == "/api" || path.rfind("/api/", 0) == 0;
}

std::string apiSuccessBody(const nlohmann::ordered_json& data, const nlohmann::ordered_json& meta) {
    // ordered_json keeps insertion order, so "ok" is written first.
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["data"] = data;
    // The default meta is null, so callers that pass none get no "meta" key.
    if (!meta.is_null())
        body["meta"] = meta;
    return dump(body);
}

void apiSuccess(HttpResponse& res, const nlohmann::ordered_json& data, const nlohmann::ordered_json& meta) {
    res.status = 200;
    res.setContent(apiSuccessBody(data, meta), jsonType);
}

void apiError(HttpResponse& res, int status, const std::string& code, const std::string& message) {
    nlohmann::ordered_json body;
    body["ok"] = false;
    // data is written as null so both envelopes carry the same keys.
    body["data"] = nullptr;
    body["error"] = {{"code", code}, {"message", message}};
    res.status = status;
    res.setContent(dump(body), jsonType);
}

std::string errorCodeForStatus(int status) {
    switch (status) {
    case 400:
        return "BAD_REQUEST";
    case 401:
        return "UNAUTHORIZED";
    case 403:
        return "FORBIDDEN";
    case 404:
        return "NOT_FOUND";
    case 409:
        return "CONFLICT";
    case 422:
        return "VALIDATION_ERROR";
    case 429:
        return "RATE_LIMITED";
    case 500:
        return "INTERNAL_ERROR";
    case 502:
        return "BAD_GATEWAY";
    case 503:
        return "SERVICE_UNAVAILABLE";
    default:
        return "ERROR";
    }
}

} // namespace astrelo
