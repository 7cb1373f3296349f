#include "server/endpoints.hpp"

namespace rh::endpoints {

void directPrint(AgentContext&, Request& req, Response& res) {
  // Method names are matched exactly, letter case included.
  if (req.method_string() == "GET") return http::answerText(res, "relayHARBOR is running");
  if (req.method_string() == "OPTIONS") return;
  http::answerError(res, http::bhttp::status::not_implemented, "Not implemented");
}

}  // namespace rh::endpoints
