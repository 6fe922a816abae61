#pragma once
// The OpenAPI 3.1 description of an application's routes (those not left out
// of it): paths with their parameters, bodies from the declared models, and
// the shared error shapes.
#include <nlohmann/json_fwd.hpp>

namespace ox::http {

using Json = nlohmann::ordered_json;
class Application;

Json build_openapi(const Application& app);

}  // namespace ox::http
