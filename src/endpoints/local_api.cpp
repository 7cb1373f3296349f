#include "codec/timestamp.hpp"
#include "endpoints/endpoints.hpp"

namespace rh::endpoints {

void status(AgentContext& ctx, Request&, Response& res) {
  json::Record body;
  {
    // The answer is written under the lock, so the pair is one moment's view.
    std::lock_guard lock(ctx.app.mu);
    body["last_print"] = formatRFC3339(ctx.app.LastPrint);
    body["paused"] = ctx.app.Paused;
    http::answerJson(res, body);
  }
}

void pause(AgentContext& ctx, Request&, Response&) { ctx.app.togglePaused(); }

void notImplemented(Request&, Response& res) {
  http::answerError(res, http::bhttp::status::not_implemented, "Not implemented");
}

}  // namespace rh::endpoints
