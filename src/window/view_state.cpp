/*
 * Serialises ViewState into the compact JSON object that the page's app.set takes, passing every
 * text through toValidUtf8 first; release entries become nested objects inside the notes array.
 */
#include "window/view_state.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace mk {

namespace {

void text(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key).string(toValidUtf8(value));
}

void release(json::Writer& w, const ReleaseEntry& r) {
  w.beginObject();
  text(w, "version", r.version);
  // date is left out when empty, unlike the other texts, which are written even when empty.
  if (!r.date.empty()) text(w, "date", r.date);
  w.key("notes");
  // notesNull writes null in place of the list, so the page can tell "no notes" from an empty
  // list.
  if (r.notesNull) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& note : r.notes) w.string(toValidUtf8(note));
    w.endArray();
  }
  w.key("new").boolean(r.isNew);
  w.endObject();
}

}  // namespace

std::string encodeViewState(const ViewState& st) {
  json::Writer w(false);
  w.beginObject();
  text(w, "phase", st.phase);
  text(w, "status", st.status);
  text(w, "detail", st.detail);
  w.key("got").int64(st.got);
  w.key("total").int64(st.total);
  w.key("speed").int64(st.speed);
  text(w, "installed", st.installed);
  text(w, "latest", st.latest);
  w.key("canPlay").boolean(st.canPlay);
  w.key("askPassword").boolean(st.askPassword);
  w.key("wrongPassword").boolean(st.wrongPassword);
  w.key("notes");
  if (st.notes) {
    w.beginArray();
    for (const auto& r : *st.notes) release(w, r);
    w.endArray();
  } else {
    w.null();
  }
  w.key("keepOpen").boolean(st.keepOpen);
  w.key("autoPlay").boolean(st.autoPlay);
  w.key("paused").boolean(st.paused);
  w.endObject();
  return w.take();
}

}  // namespace mk
