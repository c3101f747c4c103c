/*
 * Reads and changes the level of the process's logger over HTTP. ChangeLevel parses and checks the
 * name, swaps the level, and then tells the optional recorder what changed.
 */
#include "api/observability/loglevel_routes.h"

#include "core/logger.h"
#include "core/reqbody.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::obs {
namespace {

struct LevelBody {
  std::string level;
};
NQ_BODY_FIELDS(LevelBody, level)

Error ShowLevel(http::Ctx& c) {
  return c.JSON(nlohmann::json{{"level", std::string(logger::LevelName(logger::GetLevel()))}});
}

Error ChangeLevel(http::Ctx& c, const LevelChangeRecorder& record) {
  LevelBody body;
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  std::string name = body.level;
  // Taking the character as unsigned char matters: std::tolower is undefined for negative values
  // other than EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto level = logger::ParseLevel(name);
  // The logger may parse levels above kError; those are refused like unknown names.
  if (!level || *level > logger::Level::kError) {
    return http::Fail(400, "invalid log level \xe2\x80\x94 valid values: debug, info, warn, error");
  }
  // Must be read before SetLevel, or the answer and the recorder would get the new level as the
  // old one.
  std::string previous(logger::LevelName(logger::GetLevel()));
  logger::SetLevel(*level);
  // The recorder defaults to empty, and calling an empty std::function throws.
  if (record) record(c, previous, name);
  return c.JSON(nlohmann::json{{"level", name}, {"previous", previous}});
}

}  // namespace

void SetLogLevelRoutes(http::Router& admin, LevelChangeRecorder record) {
  admin.Get("/log-level/", ShowLevel);
  admin.Put("/log-level/", http::Bind(ChangeLevel, std::move(record)));
}

}  // namespace nq::obs
