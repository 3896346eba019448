#include <string>

#include "service/local_service_impl.h"

namespace ravo {

HttpResponse LocalService::Impl::healthResponse() const {
  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-health-v1";
  body["status"] = "ok";
  body["host"] = "127.0.0.1";
  body["port"] = port;
  body["reader_provider"] =
      reader_provider ? std::string(reader_provider->name()) : std::string("disabled");
  return makeJsonResponse(200, "OK", body);
}

HttpResponse LocalService::Impl::routeRequest(const HttpRequest& request) {
  if (request.method == "GET" && request.target == "/health") return healthResponse();
  // The web-file, job, completion and pilot rows of the route table join here
  // as their handlers are built; until then they fall through to not_found.
  return makeErrorResponse(404, "Not Found", "not_found", "Local API route not found");
}

}  // namespace ravo
