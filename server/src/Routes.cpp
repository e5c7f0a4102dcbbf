/*
 * Builds the server's request handler, a Router that answers the update-status route and serves
 * web app files. Other pages fall back to index.html in production, and anything else gets a 404.
 * Every request passes through Router::operator(), which turns an early refusal or a thrown
 * exception into an error answer, adds the API version and request id headers, and logs failed API
 * calls and slow requests. API paths get the envelope from apiError; other paths get plain text.
 * makeRoutes keeps the Router in a shared_ptr captured by the returned handler.
 */
#include "Routes.h"

#include "ApiEnvelope.h"
#include "ApplyRequest.h"
#include "Database.h"
#include "RequestContext.h"
#include "ThrottledLog.h"
#include "WebFiles.h"

#include <cstring>
#include <sys/stat.h>

namespace astrelo {

namespace {

constexpr long slowRequestMs = 500;
constexpr std::string_view textType = "text/plain; charset=utf-8";

// Matches the route with or without the v1 segment and with or without a trailing slash.
bool isUpdateStatusPath(const std::string& path) {
    return path == "/api/v1/meta/update" || path == "/api/meta/update" || path == "/api/v1/meta/update/" ||
           path == "/api/meta/update/";
}

struct Router {
    RouteContext context;
    std::optional<WebFiles> web;
    std::string applyRequestFile;

    void route(const HttpRequest& req, HttpResponse& res) const {
        // HEAD is treated like GET, so both reach the same handlers.
        bool read = req.method == "GET" || req.method == "HEAD";
        if (read && isUpdateStatusPath(req.path)) {
            updateStatus(res);
            return;
        }
        if (read && web) {
            auto found = web->find(req.path, req.query, req.head);
            if (found.outcome != WebFiles::Outcome::NoFile) {
                answerFound(req, res, std::move(found));
                return;
            }
        }
        notFound(req, res, read);
    }

    // The companion asks every few seconds: the body is made again only when what it says
    // changed, and each thread keeps its own.
    void updateStatus(HttpResponse& res) const {
        UpdateSettings settings;
        try {
            settings = context.database->readUpdateSettings();
        } catch (const DatabaseError& e) {
            context.requestLog->log("update status unavailable", LogLevel::Warn,
                                    "[db] The update status could not read the settings.", {{"error", e.what()}});
            apiError(res, 503, "SERVICE_UNAVAILABLE",
                     "The settings cannot be read right now. Try again in a moment.");
            return;
        }
        struct stat info {};
        // An apply request is signalled by a plain file existing at applyRequestFile. Any other
        // kind of entry, or none, counts as not requested.
        bool applyRequested = ::stat(applyRequestFile.c_str(), &info) == 0 && S_ISREG(info.st_mode);

        thread_local struct {
            const Router* owner = nullptr;
            UpdateSettings settings;
            bool applyRequested = false;
            std::shared_ptr<const std::string> body;
        } last;
        // Rebuilds the body only when this thread last served a different Router, or when the
        // settings or the apply flag changed. Comparing owner keeps a second Router on the same
        // thread from reusing this one's body.
        if (last.owner != this || last.settings != settings || last.applyRequested != applyRequested) {
            nlohmann::ordered_json data;
            data["channel"] = settings.channel;
            data["autoUpdateEnabled"] = settings.autoUpdateEnabled;
            data["applyRequested"] = applyRequested;
            data["version"] =
                context.build.version ? nlohmann::ordered_json(*context.build.version) : nullptr;
            data["buildNumber"] =
                context.build.buildNumber ? nlohmann::ordered_json(*context.build.buildNumber) : nullptr;
            last = {this, settings, applyRequested, std::make_shared<const std::string>(apiSuccessBody(data))};
        }
        res.status = 200;
        res.contentType = jsonType;
        // The response shares the body, so a later rebuild does not disturb an answer still being
        // sent.
        res.sharedBody = last.body;
    }

    void answerFound(const HttpRequest& req, HttpResponse& res, WebFiles::Found found) const {
        switch (found.outcome) {
        case WebFiles::Outcome::File:
            res.status = 200;
            res.contentType = found.contentType;
            res.sharedBody = std::move(found.content);
            res.file = std::move(found.file);
            return;
        case WebFiles::Outcome::Redirect:
            // Relative links in the folder's page then resolve inside the folder.
            res.status = 301;
            res.setHeader("Location", found.location);
            res.setContent("Moved to " + found.location + "\n", textType);
            return;
        case WebFiles::Outcome::Refused:
            context.requestLog->log("web file refused " + std::to_string(found.status), LogLevel::Error,
                                    "[web] Cannot serve " + cutForLog(req.path) + ": " + found.problem + ".",
                                    {{"status", found.status}});
            answerError(req, res, found.status);
            return;
        // Neither caller passes NoFile here, and this case leaves the response untouched.
        case WebFiles::Outcome::NoFile:
            break;
        }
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
            // The request's query is not passed on to the fallback page.
            auto index = web->find("/index.html", "", req.head);
            if (index.outcome != WebFiles::Outcome::NoFile) {
                answerFound(req, res, std::move(index));
                return;
            }
        }
        res.status = 404;
        res.setContent("Not found: " + req.path + "\n", textType);
    }

    // Static, and used both for requests refused before routing and for web files refused by
    // WebFiles. For example, 413 on a non-API path gives the text about the body being too large.
    static void answerError(const HttpRequest& req, HttpResponse& res, int status) {
        if (isApiPath(req.path)) {
            apiError(res, status, errorCodeForStatus(status),
                     "The request failed with status " + std::to_string(status) + ".");
            return;
        }
        res.status = status;
        switch (status) {
        case 403:
            res.setContent("This file cannot be served.\n", textType);
            break;
        case 404:
            res.setContent("Not found: " + req.path + "\n", textType);
            break;
        case 413:
            res.setContent("The request body is too large.\n", textType);
            break;
        case 431:
            res.setContent("The request headers are too large.\n", textType);
            break;
        case 501:
            res.setContent("The request's transfer coding is not supported.\n", textType);
            break;
        case 400:
            res.setContent("Bad request.\n", textType);
            break;
        default:
            res.setContent("An unexpected error occurred.\n", textType);
            break;
        }
    }

    void failed(const HttpRequest& req, HttpResponse& res, const std::string& what) const {
        context.requestLog->log("request failed", LogLevel::Error, "[server] A request failed.",
                                {{"method", cutForLog(req.method)}, {"path", cutForLog(req.path)}, {"error", what}});
        // Resets the response so nothing a route set before throwing, such as headers or part of a
        // body, ends up in the 500 answer.
        res = HttpResponse{};
        if (isApiPath(req.path)) {
            apiError(res, 500, "INTERNAL_ERROR", "An unexpected error occurred.");
        } else {
            res.status = 500;
            res.setContent("An unexpected error occurred.\n", textType);
        }
    }

    void log(const HttpRequest& req, const HttpResponse& res) const {
        // Measured from the start recorded by beginRequest for this thread's request.
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - currentRequest().start)
                           .count();
        bool failedApiCall = isApiPath(req.path) && res.status >= 400;
        // Only failed API calls and answers slower than 500 ms are logged. A 600 ms web file
        // answered 200 logs "slow, answered 200" as Warn, a 10 ms API 404 logs "answered 404" as
        // Warn, and any status of 500 or above logs as Error.
        if (!failedApiCall && elapsed <= slowRequestMs)
            return;
        context.requestLog->log(
            (failedApiCall ? "answered " : "slow, answered ") + std::to_string(res.status),
            res.status >= 500 ? LogLevel::Error : LogLevel::Warn,
            "[http] " + cutForLog(req.method, 20) + " " + cutForLog(req.path) + " " + std::to_string(res.status),
            {{"status", res.status}, {"durationMs", elapsed}});
    }

    void operator()(const HttpRequest& req, HttpResponse& res) const {
        // A nonzero refusedStatus means the request was refused before routing, so it gets only
        // the error answer.
        if (req.refusedStatus != 0) {
            answerError(req, res, req.refusedStatus);
        } else {
            try {
                route(req, res);
            } catch (const std::exception& e) {
                failed(req, res, e.what());
            } catch (...) {
                failed(req, res, "unknown error");
            }
        }
        // These headers are added after routing or error handling, so answers rebuilt by failed
        // carry them too.
        res.setHeader("X-API-Version", apiVersion);
        if (auto id = currentRequestId(); !id.empty())
            res.setHeader("X-Request-Id", std::move(id));
        log(req, res);
    }
};

} // namespace

HttpServer::Handler makeRoutes(const RouteContext& context) {
    // The shared_ptr lets every copy of the returned handler use one Router, and with it one
    // context.
    auto router = std::make_shared<Router>(
        Router{context, WebFiles::open(context.distDir), applyRequestPath(context.dataDir).string()});
    // When web is empty, route and notFound skip both file serving and the index fallback.
    if (!router->web)
        context.requestLog->logger().warn("[server] The web app folder is missing; only the API is served.",
                                          {{"path", context.distDir.string()}});
    return [router](const HttpRequest& req, HttpResponse& res) {
        (*router)(req, res);
    };
}

HttpServer::StreamFailure makeStreamFailureLog(std::shared_ptr<ThrottledLog> requestLog) {
    return [requestLog](const FileBody& file, std::uint64_t sent, int error) {
        requestLog->log("web file cut short", LogLevel::Error,
                        "[web] " + cutForLog(file.name) + " was cut short: " +
                            (error == 0 ? std::string("the file ended before its size")
                                        : std::string("it could not be read: ") + std::strerror(error)) +
                            ".",
                        {{"sentBytes", sent}, {"sizeBytes", file.size}});
    };
}

} // namespace astrelo
