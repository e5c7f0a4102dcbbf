#include "Routes.h"

#include "ApiEnvelope.h"
#include "ApplyRequest.h"
#include "Database.h"
#include "Logger.h"
#include "RequestContext.h"
#include "WebFiles.h"

#include <memory>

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

bool isUpdateStatusPath(const std::string& path) {
    return path == "/api/v1/meta/update" || path == "/api/meta/update" || path == "/api/v1/meta/update/" ||
           path == "/api/meta/update/";
}

struct Router {
    RouteContext context;
    std::optional<WebFiles> web;

    void route(const HttpRequest& req, HttpResponse& res) const {
        bool read = req.method == "GET" || req.method == "HEAD";
        if (read && isUpdateStatusPath(req.path)) {
            apiSuccess(res, updateStatus(context));
            return;
        }
        if (read && web) {
            if (auto file = web->find(req.path)) {
                res.status = 200;
                res.setContent(std::move(file->content), std::move(file->contentType));
                return;
            }
        }
        notFound(req, res, read);
    }

    void notFound(const HttpRequest& req, HttpResponse& res, bool read) const {
        if (isApiPath(req.path)) {
            apiError(res, 404, "NOT_FOUND",
                     "There is no API route " + req.method + " " + req.path +
                         ". Check the address and the method.");
            return;
        }
        // The web app routes in the browser: any other page address loads it in production.
        if (context.production && read && web) {
            if (auto index = web->find("/index.html")) {
                res.status = 200;
                res.setContent(std::move(index->content), std::move(index->contentType));
                return;
            }
        }
        res.status = 404;
        res.setContent("Not found: " + req.path + "\n", "text/plain; charset=utf-8");
    }

    // Requests the server could not read, or would not: a bare answer, in the envelope under
    // the API.
    static void refused(const HttpRequest& req, HttpResponse& res) {
        int status = req.refusedStatus;
        if (isApiPath(req.path)) {
            apiError(res, status, errorCodeForStatus(status),
                     "The request failed with status " + std::to_string(status) + ".");
            return;
        }
        res.status = status;
        res.setContent(status == 413   ? "The request body is too large.\n"
                       : status == 431 ? "The request headers are too large.\n"
                                       : "Bad request.\n",
                       "text/plain; charset=utf-8");
    }

    void failed(const HttpRequest& req, HttpResponse& res, const std::string& what) const {
        context.log->error("[server] A request failed.",
                           {{"method", req.method}, {"path", req.path}, {"error", what}});
        res = HttpResponse{};
        if (isApiPath(req.path)) {
            apiError(res, 500, "INTERNAL_ERROR", "An unexpected error occurred.");
        } else {
            res.status = 500;
            res.setContent("An unexpected error occurred.\n", "text/plain; charset=utf-8");
        }
    }

    void log(const HttpRequest& req, const HttpResponse& res) const {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - currentRequest().start)
                           .count();
        bool failedApiCall = isApiPath(req.path) && res.status >= 400;
        if (!failedApiCall && elapsed <= slowRequestMs)
            return;
        context.log->log(res.status >= 500 ? LogLevel::Error : LogLevel::Warn,
                         "[http] " + req.method + " " + req.path + " " + std::to_string(res.status),
                         {{"status", res.status}, {"durationMs", elapsed}});
    }

    void operator()(const HttpRequest& req, HttpResponse& res) const {
        if (req.refusedStatus != 0) {
            refused(req, res);
        } else {
            try {
                route(req, res);
            } catch (const std::exception& e) {
                failed(req, res, e.what());
            } catch (...) {
                failed(req, res, "unknown error");
            }
        }
        res.setHeader("X-API-Version", apiVersion);
        if (auto id = currentRequestId(); !id.empty())
            res.setHeader("X-Request-Id", id);
        log(req, res);
    }
};

} // namespace

HttpServer::Handler makeRoutes(const RouteContext& context) {
    auto router = std::make_shared<Router>(Router{context, WebFiles::open(context.distDir)});
    if (!router->web)
        context.log->warn("[server] The web app folder is missing; only the API is served.",
                          {{"path", context.distDir.string()}});
    return [router](const HttpRequest& req, HttpResponse& res) {
        (*router)(req, res);
    };
}

} // namespace astrelo
