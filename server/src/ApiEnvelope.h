#pragma once

#include "HttpMessage.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace astrelo {

constexpr const char* apiVersion = "1.0.0";
constexpr std::string_view jsonType = "application/json; charset=utf-8";

// True for paths the API router owns: "/api" and everything below it.
bool isApiPath(const std::string& path);

// { "ok": true, "data": ... } (and "meta" when given)
std::string apiSuccessBody(const nlohmann::ordered_json& data, const nlohmann::ordered_json& meta = nullptr);
void apiSuccess(HttpResponse& res, const nlohmann::ordered_json& data,
                const nlohmann::ordered_json& meta = nullptr);

// { "ok": false, "data": null, "error": { "code": ..., "message": ... } }
void apiError(HttpResponse& res, int status, const std::string& code, const std::string& message);

// The code for a bare HTTP status: 404 -> "NOT_FOUND", an unlisted one -> "ERROR".
std::string errorCodeForStatus(int status);

} // namespace astrelo
