#include "Routes.h"

#include "ApiEnvelope.h"
#include "ApplyRequest.h"
#include "Database.h"
#include "HttpServer.h"
#include "Logger.h"
#include "RequestContext.h"

#include <fstream>
#include <sstream>

namespace astrelo {

namespace {

constexpr long slowRequestMs = 500;

nlohmann::ordered_json updateStatus(const RouteContext& context) {
    auto settings = context.database->readUpdateSettings();
    nlohmann::ordered_json data;
    data["channel"] = settings.channel;
    data["autoUpdateEnabled"] = settings.autoUpdateEnabled;
    data["applyRequested"] = applyRequested(context.dataDir);
    data["version"] = context.build.version ? nlohmann::ordered_json(*context.build.version) : nullptr;
    data["buildNumber"] =
        context.build.buildNumber ? nlohmann::ordered_json(*context.build.buildNumber) : nullptr;
    return data;
}

bool sendIndexPage(const RouteContext& context, httplib::Response& res) {
    std::ifstream in(context.distDir / "index.html", std::ios::binary);
    if (!in)
        return false;
    std::stringstream page;
    page << in.rdbuf();
    res.status = 200;
    res.set_content(page.str(), "text/html; charset=utf-8");
    return true;
}

void notFound(const RouteContext& context, const httplib::Request& req, httplib::Response& res) {
    if (isApiPath(req.path)) {
        apiError(res, 404, "NOT_FOUND",
                 "There is no API route " + req.method + " " + req.path +
                     ". Check the address and the method.");
        return;
    }
    // The web app routes in the browser: any other page address loads it in production.
    if (context.production && (req.method == "GET" || req.method == "HEAD") && sendIndexPage(context, res))
        return;
    res.status = 404;
    res.set_content("Not found: " + req.path + "\n", "text/plain; charset=utf-8");
}

} // namespace

void installRoutes(HttpServer& server, const RouteContext& context) {
    std::error_code ec;
    if (std::filesystem::is_directory(context.distDir, ec))
        server.set_mount_point("/", context.distDir.string());
    else
        context.log->warn("[server] The web app folder is missing; only the API is served.",
                          {{"path", context.distDir.string()}});

    server.Get(R"(/api(?:/v1)?/meta/update/?)", [context](const httplib::Request&, httplib::Response& res) {
        apiSuccess(res, updateStatus(context));
    });

    auto fallback = [context](const httplib::Request& req, httplib::Response& res) {
        notFound(context, req, res);
    };
    server.Get(".*", fallback);
    server.Post(".*", fallback);
    server.Put(".*", fallback);
    server.Patch(".*", fallback);
    server.Delete(".*", fallback);
    server.Options(".*", fallback);

    server.set_exception_handler(
        [context](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            context.log->error("[server] A request failed.",
                               {{"method", req.method}, {"path", req.path}, {"error", what}});
            if (isApiPath(req.path)) {
                apiError(res, 500, "INTERNAL_ERROR", "An unexpected error occurred.");
            } else {
                res.status = 500;
                res.set_content("An unexpected error occurred.\n", "text/plain; charset=utf-8");
            }
        });

    // Errors the library answers by itself (a malformed request, a bad range) get the envelope
    // under the API like every other API error.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty() || !isApiPath(req.path))
                return httplib::Server::HandlerResponse::Unhandled;
            apiError(res, res.status, errorCodeForStatus(res.status),
                     "The request failed with status " + std::to_string(res.status) + ".");
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.set_post_routing_handler([&server](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-API-Version", apiVersion);
        // Tells a client whose request was in flight at shutdown not to reuse the connection.
        if (server.draining() && !res.has_header("Connection"))
            res.set_header("Connection", "close");
        if (auto id = currentRequestId(); !id.empty())
            res.set_header("X-Request-Id", id);
    });

    server.set_logger([context](const httplib::Request& req, const httplib::Response& res) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - currentRequest().start)
                           .count();
        bool failedApiCall = isApiPath(req.path) && res.status >= 400;
        if (!failedApiCall && elapsed <= slowRequestMs)
            return;
        context.log->log(res.status >= 500 ? LogLevel::Error : LogLevel::Warn,
                         "[http] " + req.method + " " + req.path + " " + std::to_string(res.status),
                         {{"status", res.status}, {"durationMs", elapsed}});
    });
}

} // namespace astrelo
