/*
 * Builds the agent's HTTP router from a table of routes. Each route gives a path, a header set, a
 * method rule, a blocks flag, a handler and an optional check run before the body is read. Most
 * handlers take the AgentContext, and the router captures it by reference, so the context must
 * outlive the router. The root path answers GET with a fixed text and OPTIONS with nothing, and it
 * sends every other method to directPrint after refusing requests while printing is paused.
 */
#include "endpoints/agent_routes.hpp"

#include "endpoints/endpoints.hpp"

namespace rh {

std::shared_ptr<http::Router> makeAgentRoutes(AgentContext& ctx) {
  using http::HeaderSet;
  using http::Request;
  using http::Response;
  namespace ep = endpoints;
  // Turns an endpoint that takes the context into the router's handler shape; the context is
  // captured by reference and the function pointer by value.
  auto with = [&ctx](void (*fn)(AgentContext&, Request&, Response&)) {
    return [&ctx, fn](Request& req, Response& res) { fn(ctx, req, res); };
  };
  // Only the pointer is captured, so the name must be a literal or another string that lives as
  // long as the router.
  auto file = [&ctx](const char* name) {
    return [&ctx, name](Request& req, Response& res) { ep::staticFile(ctx, name, req, res); };
  };

  const HeaderSet page = HeaderSet::page, json = HeaderSet::openJson, none = HeaderSet::none;
  const HeaderSet pjson = HeaderSet::printJson;  // JSON on a print route
  const HeaderSet listing = HeaderSet::printerListingPreflight, print = HeaderSet::printPreflight;
  const auto any = http::anyMethod;
  const auto post = [] { return http::only({"POST"}); };
  const auto empty = http::emptyOk;
  // Runs before the body is read; a true result means refuseForeignCaller has already answered 403
  // Forbidden.
  const http::HeadHandler own = [&ctx](const Request& req, Response& res) {
    return ep::refuseForeignCaller(ctx, req, res);
  };

  auto r = std::make_shared<http::Router>();
  // clang-format off
  //      path                        headers  methods                                blocks  handler  before the body
  // ("own": only from this machine's own names and the agent's own pages)
  r->add({"/dashboard",               page,    any(),                                 false,  ep::dashboard});
  // OPTIONS is answered empty for the preflight; ep::apiPrinters is passed as it stands, without
  // the context.
  r->add({"/api/printers",            listing, http::answering({{"OPTIONS", empty()}}), true, ep::apiPrinters});
  r->add({"/api/cloud/pending-jobs",  json,    any(),                                 true,   with(ep::cloudPendingJobs), own});
  r->add({"/api/cloud/retry-job",     json,    post(),                                true,   with(ep::cloudRetryJob), own});
  r->add({"/api/cloud/delete-job",    json,    post(),                                true,   with(ep::cloudDeleteJob), own});
  // Unlike most JSON routes, status and print carry no own check.
  r->add({"/api/status",              pjson,   any(),                                 false,  with(ep::status)});
  r->add({"/api/pause",               none,    http::only({"POST"}, empty()),         false,  with(ep::pause), own});
  r->add({"/api/sync-printers",       json,    any(),                                 true,   with(ep::syncPrinters), own});
  r->add({"/api/cloud/config",        json,    http::only({"GET", "POST"}, empty()),  true,   with(ep::cloudConfigRoute), own});
  r->add({"/api/cloud/register",      json,    post(),                                true,   with(ep::cloudRegister), own});
  r->add({"/api/print",               pjson,   post(),                                true,   ep::apiPrint});
  r->add({"/api/auth/login",          json,    post(),                                true,   with(ep::authLogin), own});
  r->add({"/api/auth/signup",         json,    post(),                                true,   with(ep::authSignup), own});
  r->add({"/api/auth/logout",         json,    any(),                                 true,   with(ep::authLogout), own});
  r->add({"/api/auth/status",         json,    any(),                                 true,   with(ep::authStatus), own});
  r->add({"/api/reset-session",       json,    post(),                                true,   with(ep::resetSession), own});
  r->add({"/icon.ico",                none,    any(),                                 false,  file("icon.ico")});
  r->add({"/logo_.png",               none,    any(),                                 false,  file("logo_.png")});
  r->add({"/calderine-logo.png",      none,    any(),                                 false,  file("calderine-logo.png")});
  // Every method but GET and OPTIONS is a print request.
  r->add({"/",                        print,
          http::answering({{"GET", http::fixedText("relayHARBOR is running")}, {"OPTIONS", empty()}}),
          true, with(ep::directPrint),
          [&ctx](const Request& req, Response& res) { return ep::refusePrintWhilePaused(ctx, req, res); }});
  // clang-format on
  return r;
}

}  // namespace rh
