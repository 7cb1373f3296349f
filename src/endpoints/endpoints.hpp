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
// Routes whose features have not landed yet.
void notImplemented(Request& req, Response& res);

}  // namespace rh::endpoints
