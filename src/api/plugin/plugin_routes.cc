/*
 * Answers the tenant plug-in requests. Each handler first goes through Manager, which yields the
 * caller with its tenant or the refusal to send back, and then calls the plug-in service and turns
 * its result into JSON. The tenant id comes from the caller and is not read from the path or the
 * body. Handlers that take a body ask for it only after Manager has passed, so a refused caller's
 * module is not parsed.
 */
#include "api/plugin/plugin_routes.h"

#include "accounts/org/caps_for_user.h"
#include "api/caller/request.h"
#include "core/logger.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "enrichment/service.h"
#include "http/bind.h"
#include "http/errors.h"
#include "plugin/manage/manage.h"

namespace nq::pluginsvc {

// The update body lists neither kind nor lang, so a PUT carries no change of either; they are
// given when the plug-in is created.
NQ_BODY(CreateInput, NQ_FIELD(name) NQ_FIELD(kind) NQ_FIELD(lang) NQ_FIELD(source) NQ_FIELD(module_base64)
                         NQ_FIELD(entrypoint) NQ_FIELD(secret) NQ_FIELD(supports) NQ_FIELD(enabled))
NQ_BODY(UpdateInput, NQ_FIELD(name) NQ_FIELD(source) NQ_FIELD(module_base64) NQ_FIELD(entrypoint) NQ_FIELD(secret)
                         NQ_FIELD(supports) NQ_FIELD(enabled))
NQ_BODY(TestInput, NQ_FIELD(lang) NQ_FIELD(source) NQ_FIELD(module_base64) NQ_FIELD(secret) NQ_FIELD(entrypoint)
                       NQ_FIELD(value) NQ_FIELD(kind))

namespace {

using OJson = nlohmann::ordered_json;
using api::Caller;

// A module of 32 MiB in base64 with the rest of the body.
constexpr size_t kModuleBodyLimit = size_t{48} << 20;

// The caller with its tenant, allowed to manage plug-ins.
Result<Caller> Manager(const http::Ctx& c, const Services& s) {
  // The handlers use the tenant's ID without a check of their own, so a caller without a tenant
  // has to be turned away here.
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  if (!accounts::ComputeCapsForUser(c.RequestContext(), *s.db, *who->user).can_manage_plugins) {
    return Error(http::Fail(403, "not permitted to manage plugins"));
  }
  return *who;
}

// Reads through s.enrichment without a null check. That holds because RegisterRoutes mounts no
// handler when the enrichment service is absent.
Deps DepsOf(const Services& s) { return Deps{*s.db, s.enrichment->options().sources}; }

// A refusal with its text; a failure of the database (logged with its cause).
Error MapErr(const Error& e) {
  // The text of a validation error reaches the client as it stands, while other errors are
  // answered with the fixed text below.
  if (IsValidationError(e)) return http::Fail(400, e.Message(), e);
  return http::ServerFail("failed to save plugin", e);
}

Error ListPlugins(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  auto list = List(DepsOf(s), c.RequestContext(), who.value().tenant->ID);
  if (!list.ok()) return http::ServerFail("failed to list plugins", list.error());
  return api::SendJSON(c, 200, OJson{{"plugins", list.value()}});
}

// The built-ins do not depend on the tenant, yet listing them needs the same permission as
// managing plug-ins.
Error ListBundled(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  return api::SendJSON(c, 200, OJson{{"plugins", Bundled()}});
}

Error CreatePlugin(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  if (Error e = c.ReceiveBody()) return e;
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto v = Create(DepsOf(s), c.RequestContext(), who.value().tenant->ID, in);
  if (!v.ok()) return MapErr(v.error());
  return api::SendJSON(c, 201, v.value());
}

Error UpdatePlugin(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  if (Error e = c.ReceiveBody()) return e;
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto v = Update(DepsOf(s), c.RequestContext(), who.value().tenant->ID, id.value(), in);
  if (!v.ok()) {
    // MapErr has no case for a missing row, so it is picked out first; otherwise an unknown id
    // would be answered as a failed save.
    if (data::IsNotFound(v.error())) return http::Fail(404, "not found", v.error());
    return MapErr(v.error());
  }
  return api::SendJSON(c, 200, v.value());
}

Error DeletePlugin(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  if (Error e = Delete(DepsOf(s), c.RequestContext(), who.value().tenant->ID, id.value())) return MapErr(e);
  return api::SendJSON(c, 200, OJson{{"status", "deleted"}});
}

Error TestPlugin(http::Ctx& c, const Services& s) {
  auto who = Manager(c, s);
  if (!who.ok()) return who.error();
  if (Error e = c.ReceiveBody()) return e;
  TestInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Any lang other than "wasm", an empty one included, is taken as source code. A body with only
  // module_base64 and no lang is therefore refused with "source is required".
  if (in.lang == "wasm") {
    if (in.module_base64.empty()) return http::Fail(400, "module_base64 is required for a wasm test");
  } else if (in.source.empty()) {
    return http::Fail(400, "source is required");
  }
  // TestRun hands back no Error, so the status is 200 however the run went, and its outcome is
  // read from the body.
  return api::SendJSON(c, 200, TestRun(DepsOf(s), c.RequestContext(), in));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  if (!s.enrichment) return;
  // The limits are set on the app, not on this router, so the paths carry the prefix and must
  // match the routes below. A 32 MiB module grows by a third in base64, to about 42.7 MiB, which
  // leaves some 5 MiB of the 48 for the other fields.
  api.app().AcceptLargeBody("POST", api.prefix() + "/plugins/", kModuleBodyLimit);
  api.app().AcceptLargeBody("PUT", api.prefix() + "/plugins/:id/", kModuleBodyLimit);
  api.app().AcceptLargeBody("POST", api.prefix() + "/plugins/test/", kModuleBodyLimit);
  api.Get("/plugins/", http::Bind(ListPlugins, s));
  // Only PUT and DELETE take an :id, so "bundled" under GET and "test" under POST do not compete
  // with it. A GET or POST route with :id would change that.
  api.Get("/plugins/bundled/", http::Bind(ListBundled, s));
  api.Post("/plugins/", http::Bind(CreatePlugin, s));
  api.Put("/plugins/:id/", http::Bind(UpdatePlugin, s));
  api.Delete("/plugins/:id/", http::Bind(DeletePlugin, s));
  api.Post("/plugins/test/", http::Bind(TestPlugin, s));
}

}  // namespace nq::pluginsvc
