#pragma once
// Handlers of the agent's routes, bound to paths in agent_routes.cpp.
#include <string_view>

#include "endpoints/agent_routes.hpp"

namespace rh::endpoints {

using http::Request;
using http::Response;

void dashboard(Request& req, Response& res);
void staticFile(const AgentContext& ctx, std::string_view name, Request& req, Response& res);
void status(AgentContext& ctx, Request& req, Response& res);
void pause(AgentContext& ctx, Request& req, Response& res);
void directPrint(AgentContext& ctx, Request& req, Response& res);
// The part of directPrint that needs no body: refuses a print while paused.
bool refusePrintWhilePaused(AgentContext& ctx, const Request& req, Response& res);
// "/api/print": receipt printers by name get the raw bytes, others the text.
void apiPrint(Request& req, Response& res);
void apiPrinters(Request& req, Response& res);
// The cloud and account routes.
void cloudPendingJobs(AgentContext& ctx, Request& req, Response& res);
void cloudRetryJob(AgentContext& ctx, Request& req, Response& res);
void cloudDeleteJob(AgentContext& ctx, Request& req, Response& res);
void syncPrinters(AgentContext& ctx, Request& req, Response& res);
void cloudConfigRoute(AgentContext& ctx, Request& req, Response& res);
void cloudRegister(AgentContext& ctx, Request& req, Response& res);
void authLogin(AgentContext& ctx, Request& req, Response& res);
void authSignup(AgentContext& ctx, Request& req, Response& res);
void authLogout(AgentContext& ctx, Request& req, Response& res);
void authStatus(AgentContext& ctx, Request& req, Response& res);
void resetSession(AgentContext& ctx, Request& req, Response& res);
// Routes that change the agent's settings or hand out its credentials answer
// only requests addressed to this machine by name, from no page or from the
// agent's own: 403 otherwise, before the body is read.
bool refuseForeignCaller(const AgentContext& ctx, const Request& req, Response& res);

}  // namespace rh::endpoints
