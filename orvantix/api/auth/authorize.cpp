// Confirmation of an operator command by the own password or by a second
// user: a yes or no, and exactly one audit event for every decision taken.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/api/auth/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::authapi {

namespace {

using http::Request;
using http::Response;

// The password check derives a hash (or binds to the directory): it runs on
// the users manager's hashing pool, so the event loop keeps serving meanwhile.
asio::awaitable<std::shared_ptr<const auth::User>> run_authenticate(auth::AuthManager& a, std::string username,
                                                                   std::string password, std::string origin) {
  co_return co_await a.authenticate_async(std::move(username), std::move(password), std::move(origin));
}

asio::awaitable<Response> authorize(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(authorize_model());
  const auth::UserView& me = request_user(req);

  // What the trail says of the command; computed before anything is judged.
  std::vector<std::string> place_parts;
  if (std::string t = cut_chars(text::strip(body["text"].get<std::string>()), 300); !t.empty())
    place_parts.push_back(std::move(t));
  if (const auto& screen = body["screen"].get_ref<const std::string&>(); !screen.empty())
    place_parts.push_back("Screen " + screen);
  const std::string where = join(place_parts, kDot);
  const std::string reason = cut_chars(text::strip(body["reason"].get<std::string>()), 500);
  const std::string target = cut_chars(body["target"].get<std::string>(), 500);
  // A JSON null is "no value": stored as NULL, like an absent one.
  const auto stored = [](const Json& v) { return v.is_null() ? audit::MaybeJson() : audit::MaybeJson(v); };
  const audit::MaybeJson before = stored(body["before"]);
  const audit::MaybeJson after = stored(body["after"]);

  // Every refusal of a credential, identity, role or permission check leaves
  // its write_denied event before it answers.
  auto denied = [&](const std::string& message, const std::string& by) {
    std::vector<std::string> parts{message};
    if (!where.empty()) parts.push_back(where);
    security_record(app, req, "write_denied", AuditUser(me), "",
                    {.target = target, .before = before, .after = after, .detail = join(parts, kDot), .by = by});
    return http::HttpError(403, "not_authorized", message);
  };

  const std::string& mode = body["mode"].get_ref<const std::string&>();
  const std::string password = body["password"].get<std::string>();
  std::string by;
  if (mode == "password") {
    if (a.enabled()) {
      std::optional<http::HttpError> refusal;
      try {
        co_await run_authenticate(a, me.username(), password, "confirmação de comando");
      } catch (const auth::AuthError& e) {
        refusal = denied(e.code() == "locked" ? e.message() : std::string("senha errada"), "");
      }
      if (refusal) throw *refusal;
    }
  } else if (mode == "authorize") {
    const std::string typed = text::strip(body["username"].get<std::string>());
    if (typed.empty()) refuse("bad_value", "informe quem autoriza");
    if (!a.enabled()) {
      by = typed;
    } else {
      std::shared_ptr<const auth::User> second;
      std::optional<http::HttpError> refusal;
      try {
        second = co_await run_authenticate(a, typed, password, "autorização de comando");
      } catch (const auth::AuthError& e) {
        refusal = denied(e.code() == "locked" ? e.message() : std::string("usuário ou senha de quem autoriza inválidos"),
                         typed);
      }
      if (refusal) throw *refusal;
      const std::string& login = second->username;
      if (text::lower(login) == text::lower(me.username()))
        throw denied("a autorização precisa ser de outro usuário", login);
      // The second user is judged as seen from this station: a zone that
      // takes writing away there takes the authority to authorise with it.
      const auth::UserView judged = a.in_zone(auth::UserView(second), station_of(req));
      const auth::PermSet perms = a.perms(judged);
      const std::vector<std::string> roles = texts(body["roles"]).value_or(std::vector<std::string>{});
      if (!roles.empty()) {
        if (!a.in_roles(&judged, &roles))
          throw denied(login + " não está nos perfis que autorizam (" + join(roles, ", ") + ")", login);
        if (judged.zone_perms && !perms.contains("write_tags"))
          throw denied(login + " não tem permissão de escrever em tags", login);
      } else if (!perms.contains("write_tags")) {
        throw denied(login + " não tem permissão de escrever em tags", login);
      }
      by = login;
    }
  } else {
    refuse("bad_value", "modo de confirmação inválido");
  }

  std::vector<std::string> parts;
  if (!reason.empty()) parts.push_back("Motivo: " + reason);
  if (!where.empty()) parts.push_back(where);
  if (mode == "password") parts.emplace_back("senha confirmada");
  security_record(app, req, "command", AuditUser(me), "",
                  {.target = target, .before = before, .after = after, .detail = join(parts, kDot), .by = by});
  co_return Response::json(Json{{"ok", true}, {"by", by}});
}

}  // namespace

void add_authorize_route(http::Router& r, app::AppState& app) {
  r.post("/auth/authorize", [&app](Request& req) { return authorize(app, req); })
      .check(signed_in(app))
      .model(authorize_model())
      .name("authorize");
}

}  // namespace ox::api::authapi
