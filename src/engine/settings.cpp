/*
 * Reads and writes launcher.json. decodeConfig takes each known key only when its value has the
 * right type, and encodeConfig writes the stored form. Settings keeps the settings in effect under
 * mu_, with stored_ recording what the file holds so that a save can be skipped. save and change
 * both end in saveLocked, which expects mu_ to be held already.
 */
#include "engine/settings.hpp"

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

// The settings a file written from c would give back.
bool sameStored(const Config& a, const Config& b) {
  // protectedPassword is not compared because each protection of the same password gives different
  // text. A legacy password on either side counts as a difference, so a file that still holds the
  // plain form is rewritten without it.
  return a.url == b.url && a.activePassword == b.activePassword && a.keepOpen == b.keepOpen &&
         a.autoPlay == b.autoPlay && a.legacyPassword.empty() && b.legacyPassword.empty();
}

}  // namespace

Config decodeConfig(std::string_view text) {
  Config c;
  rapidjson::Document doc;
  if (json::parse(doc, text) || !doc.IsObject()) return c;
  takeString(doc, "url", c.url);
  takeString(doc, "password", c.legacyPassword);
  takeString(doc, "password_protected", c.protectedPassword);
  takeBool(doc, "keep_open", c.keepOpen);
  takeBool(doc, "auto_play", c.autoPlay);
  return c;
}

std::string encodeConfig(const Config& c) {
  json::Writer w(true);
  w.beginObject();
  w.key("url").string(c.url);
  if (!c.protectedPassword.empty()) w.key("password_protected").string(c.protectedPassword);
  if (c.keepOpen) w.key("keep_open").boolean(true);
  if (c.autoPlay) w.key("auto_play").boolean(true);
  w.endObject();
  return w.take();
}

Config Settings::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::string Settings::url() const {
  std::lock_guard lock(mu_);
  return config_.url;
}

std::string Settings::activePassword() const {
  std::lock_guard lock(mu_);
  return config_.activePassword;
}

void Settings::setActivePassword(std::string password) {
  std::lock_guard lock(mu_);
  config_.activePassword = std::move(password);
}

Error Settings::save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

Error Settings::saveLocked() {
  config_.legacyPassword.clear();
  if (stored_ && sameStored(*stored_, config_)) return {};
  // Cleared before protecting, so an empty password, or one that protect fails on, writes no stale
  // protected form.
  config_.protectedPassword.clear();
  if (!config_.activePassword.empty()) {
    // On failure the password stays in memory only; the player is asked again next run.
    if (auto p = protect(config_.activePassword)) config_.protectedPassword = std::move(*p);
  }
  if (Error err = writeFile(file_, encodeConfig(config_), 0600)) return err;
  stored_ = config_;
  // The file now holds no password, so stored_ forgets it. For example, with active password x and
  // protect failing, stored_ has an empty password, so the next save differs and tries protecting
  // again.
  if (config_.protectedPassword.empty()) stored_->activePassword.clear();
  return {};
}

}  // namespace mk
