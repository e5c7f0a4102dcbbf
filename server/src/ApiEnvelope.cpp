#include "ApiEnvelope.h"

namespace astrelo {

namespace {
constexpr const char* jsonType = "application/json; charset=utf-8";
}

bool isApiPath(const std::string& path) {
    return path == "/api" || path.rfind("/api/", 0) == 0;
}

void apiSuccess(HttpResponse& res, const nlohmann::ordered_json& data, const nlohmann::ordered_json& meta) {
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["data"] = data;
    if (!meta.is_null())
        body["meta"] = meta;
    res.status = 200;
    res.setContent(body.dump(), jsonType);
}

void apiError(HttpResponse& res, int status, const std::string& code, const std::string& message) {
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["data"] = nullptr;
    body["error"] = {{"code", code}, {"message", message}};
    res.status = status;
    res.setContent(body.dump(), jsonType);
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
