#include "endpoints/agent_routes.hpp"

#include "endpoints/endpoints.hpp"

namespace rh {

std::shared_ptr<http::Router> makeAgentRoutes(AgentContext& ctx) {
  using http::HeaderSet;
  using http::Request;
  using http::Response;
  namespace ep = endpoints;
  auto with = [&ctx](void (*fn)(AgentContext&, Request&, Response&)) {
    return [&ctx, fn](Request& req, Response& res) { fn(ctx, req, res); };
  };
  auto file = [&ctx](const char* name) {
    return [&ctx, name](Request& req, Response& res) { ep::staticFile(ctx, name, req, res); };
  };

  auto r = std::make_shared<http::Router>();
  //      path                        headers         blocks  handler
  r->add({"/dashboard",               HeaderSet::D,    false, ep::dashboard});
  r->add({"/api/printers",            HeaderSet::B,    true,  ep::notImplemented});
  r->add({"/api/cloud/pending-jobs",  HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/cloud/retry-job",     HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/cloud/delete-job",    HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/status",              HeaderSet::A,    false, with(ep::status)});
  r->add({"/api/pause",               HeaderSet::None, false, with(ep::pause)});
  r->add({"/api/sync-printers",       HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/cloud/config",        HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/cloud/register",      HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/print",               HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/auth/login",          HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/auth/signup",         HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/auth/logout",         HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/auth/status",         HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/api/reset-session",       HeaderSet::A,    true,  ep::notImplemented});
  r->add({"/icon.ico",                HeaderSet::None, false, file("icon.ico")});
  r->add({"/logo_.png",               HeaderSet::None, false, file("logo_.png")});
  r->add({"/calderine-logo.png",      HeaderSet::None, false, file("calderine-logo.png")});
  r->add({"/",                        HeaderSet::C,    true,  with(ep::directPrint),
          [&ctx](const Request& req, Response& res) { return ep::refusePrintWhilePaused(ctx, req, res); }});
  return r;
}

}  // namespace rh
