/*
 * Reads and writes launcher.json. decodeConfig starts from default settings and takes each known
 * key only when its value has the expected type, so a bad key leaves its default. encodeConfig
 * writes url and then only a non-empty protected password and options that are true. saveConfig
 * takes cfgMu, and saveConfigLocked expects the caller to hold it.
 */
#include "engine/config.hpp"

#include "base/json.hpp"
#include "platform/file.hpp"
#include "platform/protect.hpp"

namespace mk {

namespace {

void takeString(const rapidjson::Value& obj, std::string_view key, std::string& out) {
  const rapidjson::Value* v = json::member(obj, key);
  if (v != nullptr && v->IsString()) out.assign(v->GetString(), v->GetStringLength());
}

void takeBool(const rapidjson::Value& obj, std::string_view key, bool& out) {
  const rapidjson::Value* v = json::member(obj, key);
  if (v != nullptr && v->IsBool()) out = v->GetBool();
}

}  // namespace

config decodeConfig(std::string_view text) {
  config c;
  rapidjson::Document doc;
  // A parse error or a top-level value that is not an object gives the defaults.
  if (json::parse(doc, text) || !doc.IsObject()) return c;
  takeString(doc, "url", c.URL);
  takeString(doc, "password", c.Password);
  takeString(doc, "password_protected", c.Protected);
  takeBool(doc, "keep_open", c.KeepOpen);
  takeBool(doc, "auto_play", c.AutoPlay);
  return c;
}

std::string encodeConfig(const config& c) {
  json::Writer w(true);
  w.beginObject();
  w.key("url").string(c.URL);
  if (!c.Protected.empty()) w.key("password_protected").string(c.Protected);
  if (c.KeepOpen) w.key("keep_open").boolean(true);
  if (c.AutoPlay) w.key("auto_play").boolean(true);
  w.endObject();
  return w.take();
}

void launcher::saveConfig() {
  std::lock_guard lock(cfgMu);
  saveConfigLocked();
}

void launcher::saveConfigLocked() {
  // The plain password is never written back; the stored form is rebuilt from the in-memory
  // password each time.
  cfg.Password.clear();
  cfg.Protected.clear();
  if (!cfg.password.empty()) {
    // On failure the password stays in memory only; the player is asked again next run.
    if (auto p = protect(cfg.password)) cfg.Protected = std::move(*p);
  }
  (void)writeFile(base / "launcher.json", encodeConfig(cfg), 0600);
}

}  // namespace mk
