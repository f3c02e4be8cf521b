// The window shell on Linux: a GTK 3 window holding one WebKitGTK web view.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "window/gtk_api_gtk.hpp"
#include "window/page.hpp"
#include "window/shell.hpp"

namespace mk {

namespace {

// The one script-message channel that every bound function posts its calls to.
constexpr char kChannel[] = "hostCall";
constexpr char kIconPath[] = "web/icon.png";

// Runs before any script of a document: keeps the calls in flight and takes the host's replies.
// Ids carry a prefix drawn per document, so a late reply meant for a replaced document settles
// nothing in its successor. The arguments travel as JSON text, made here, so the host only ever
// reads data from the page.
constexpr char kBridgeScript[] = R"js((() => {
  const channel = window.webkit.messageHandlers.hostCall;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const prefix = Math.random().toString(36).slice(2) + ":";
  const pending = new Map();
  let last = 0;
  const bridge = {
    call(name, args) {
      return new Promise((resolve, reject) => {
        const id = prefix + ++last;
        pending.set(id, { resolve, reject });
        try {
          channel.postMessage({ name, id, args: stringify(args) });
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    settle(id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) return call.reject(text);
      let value;
      try {
        value = parse(text);
      } catch (e) {
        return call.reject(e);
      }
      call.resolve(value);
    },
  };
  Object.defineProperty(window, "__hostCall", { value: Object.freeze(bridge) });
})();)js";

// What GObject's checked cast macros do, without the check (a call into the library): every
// object cast here was made here, as the type it is cast to or one derived from it.
template <class To, class From>
To* as(From* object) {
  return static_cast<To*>(static_cast<void*>(object));
}

// g_signal_connect, which is a macro over g_signal_connect_data.
void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  gtk().g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
}

// g_signal_handlers_disconnect_by_data, which is a macro over the matched form.
void disconnectAll(gpointer instance, gpointer data) {
  gtk().g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             data);
}

struct GObjectUnref {
  void operator()(gpointer p) const { gtk().g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Functions queued for the UI thread. The idle source that drains them holds its own reference,
// so a source that fires after the shell is gone finds the queue closed, not a destroyed shell.
struct DispatchQueue {
  std::mutex mu;
  bool open = true;                       // guarded by mu; closed: new functions are dropped
  std::deque<std::function<void()>> fns;  // guarded by mu
  guint source = 0;                       // guarded by mu; the draining idle source, 0 if none
};

// One function per idle call, so input and drawing get their turn between queued work.
gboolean drainOne(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(queue->mu);
    if (!queue->open || queue->fns.empty()) {
      queue->source = 0;
      return G_SOURCE_REMOVE;
    }
    fn = std::move(queue->fns.front());
    queue->fns.pop_front();
  }
  fn();
  return G_SOURCE_CONTINUE;
}

void releaseQueueRef(gpointer data) { delete static_cast<std::shared_ptr<DispatchQueue>*>(data); }

// GTK would otherwise switch the whole process to the user's locale, and the rest of the launcher
// reads and writes numbers in the C locale. False also without the libraries (logged once by
// their loader), as a system without them has no window to offer.
bool openDisplay() {
  if (gtkApi() == nullptr) return false;
  static std::once_flag once;
  std::call_once(once, [] { gtk().gtk_disable_setlocale(); });
  return gtk().gtk_init_check(nullptr, nullptr);
}

// Each missing folder of the path is made 0700: the profile holds the page's storage and cookies.
Error makePrivateFolder(const std::filesystem::path& path) {
  if (gtk().g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    return posixError("create web view folder " + quote(path.string()), errno);
  }
  return {};
}

std::optional<std::string> stringProperty(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(gtk().jsc_value_object_get_property(object, name));
  if (!value || !gtk().jsc_value_is_string(value.get())) return std::nullopt;
  gchar* text = gtk().jsc_value_to_string(value.get());
  std::string out(text);
  gtk().g_free(text);
  return out;
}

// The embedded logo as the window's icon. A missing or unreadable icon leaves the default one: not
// worth refusing the window over.
void setIcon(GtkWindow* window) {
  std::optional<std::string_view> bytes = embeddedFile(kIconPath);
  if (!bytes) return;
  GObjectPtr<GdkPixbufLoader> loader(gtk().gdk_pixbuf_loader_new());
  bool ok = gtk().gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
  // Closed in any case: a loader finalised while open complains on the terminal.
  ok = gtk().gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  if (GdkPixbuf* pixbuf = gtk().gdk_pixbuf_loader_get_pixbuf(loader.get()); ok && pixbuf) {
    gtk().gtk_window_set_icon(window, pixbuf);
  }
}

class GtkShell final : public Shell {
 public:
  static Result<std::unique_ptr<Shell>> create(const ShellOptions& options);

  ~GtkShell() override {
    closeQueue();
    disconnectAll(content_.get(), this);
    gtk().webkit_user_content_manager_unregister_script_message_handler(content_.get(), kChannel);
    disconnectAll(view_, this);
    disconnectAll(window_, this);
    gtk().gtk_widget_destroy(as<GtkWidget>(window_));  // and the web view in it
    gtk().g_main_loop_unref(loop_);
  }

  void setFixedSize(int width, int height) override {
    // The caller speaks physical pixels, GTK logical ones.
    const int scale = std::max(gtk().gtk_widget_get_scale_factor(as<GtkWidget>(window_)), 1);
    gtk().gtk_widget_set_size_request(as<GtkWidget>(view_), toLogical(width, scale),
                                      toLogical(height, scale));
    gtk().gtk_window_set_resizable(window_, false);
  }

  void bind(const std::string& name, HostFunction fn) override {
    const bool known = bindings_.contains(name);
    bindings_[name] = std::move(fn);
    if (known) return;
    std::string quoted;
    json::appendQuoted(quoted, name);
    addScript(fmt::format("window[{0}] = (...args) => window.__hostCall.call({0}, args);", quoted));
  }

  void loadHtml(const std::string& html) override {
    // about:blank as the base: the page reaches no file and no site through relative addresses.
    gtk().webkit_web_view_load_html(view_, html.c_str(), "about:blank");
  }

  void run() override {
    {
      std::lock_guard lock(queue_->mu);
      queue_->open = true;
    }
    if (!std::exchange(quitPending_, false)) {
      running_ = true;
      gtk().g_main_loop_run(loop_);
      running_ = false;
    }
    closeQueue();
  }

  void dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lock(queue_->mu);
      if (queue_->open) {
        queue_->fns.push_back(std::move(fn));
        if (queue_->source == 0) {
          queue_->source =
              gtk().g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drainOne,
                                    new std::shared_ptr<DispatchQueue>(queue_), releaseQueueRef);
        }
        return;
      }
    }
    // Dropped: fn goes out of scope here, outside the lock, in case its captures dispatch again.
  }

  void evaluate(const std::string& script) override {
    gtk().webkit_web_view_evaluate_javascript(view_, script.data(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
  }

  void terminate() override {
    // Like a quit message posted before the loop runs, an early terminate ends the next run().
    if (running_) {
      gtk().g_main_loop_quit(loop_);
    } else {
      quitPending_ = true;
    }
  }

  void minimize() override { gtk().gtk_window_iconify(window_); }

  void present() override {
    gtk().gtk_window_deiconify(window_);
    gtk().gtk_window_present(window_);
  }

  void* nativeHandle() const override { return window_; }

 private:
  GtkShell(GtkWindow* window, WebKitWebView* view, GObjectPtr<WebKitUserContentManager> content)
      : window_(window),
        view_(view),
        content_(std::move(content)),
        loop_(gtk().g_main_loop_new(nullptr, false)),
        queue_(std::make_shared<DispatchQueue>()) {}

  static int toLogical(int physical, int scale) {
    return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
  }

  void addScript(const std::string& source) {
    WebKitUserScript* script =
        gtk().webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    gtk().webkit_user_content_manager_add_script(content_.get(), script);
    gtk().webkit_user_script_unref(script);
  }

  // Drops what is queued and refuses more; the loop that would have run it is over.
  void closeQueue() {
    std::deque<std::function<void()>> dropped;
    guint source = 0;
    {
      std::lock_guard lock(queue_->mu);
      queue_->open = false;
      dropped.swap(queue_->fns);
      source = std::exchange(queue_->source, 0);
    }
    // No thread adds a source to a closed queue, and only this one drains it: the id is current.
    if (source != 0) gtk().g_source_remove(source);
  }

  void handleCall(JSCValue* message) {
    if (!gtk().jsc_value_is_object(message)) return;
    std::optional<std::string> name = stringProperty(message, "name");
    std::optional<std::string> id = stringProperty(message, "id");
    std::optional<std::string> args = stringProperty(message, "args");
    if (!name || !id || !args) return;  // not from the bridge, and no id to answer
    Result<std::string> result = fail(Error::make("no host function " + quote(*name)));
    if (auto it = bindings_.find(*name); it != bindings_.end()) {
      // A copy: the function may bind again under its own name while it runs.
      HostFunction fn = it->second;
      result = fn(*args);
    }
    // Every piece goes in as a string literal; the page parses the result itself.
    std::string script = "window.__hostCall.settle(";
    json::appendQuoted(script, *id);
    script += result ? ", true, " : ", false, ";
    json::appendQuoted(script, result ? *result : result.error().text());
    script += ");";
    evaluate(script);
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                              gpointer self) {
    static_cast<GtkShell*>(self)->handleCall(gtk().webkit_javascript_result_get_js_value(message));
  }

  // Closing hides the window at once and ends the loop; the window itself lives as long as the
  // shell, so the native handle stays valid.
  static gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer self) {
    gtk().gtk_widget_hide(window);
    static_cast<GtkShell*>(self)->terminate();
    return true;
  }

  static void onActiveChanged(GtkWindow* window, GParamSpec*, gpointer self) {
    if (gtk().gtk_window_is_active(window))
      gtk().gtk_widget_grab_focus(as<GtkWidget>(static_cast<GtkShell*>(self)->view_));
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return true;  // handled: no menu
  }

  // Constant after construction.
  GtkWindow* const window_;    // owned: destroyed with the shell
  WebKitWebView* const view_;  // owned by window_
  const GObjectPtr<WebKitUserContentManager> content_;
  GMainLoop* const loop_;
  const std::shared_ptr<DispatchQueue> queue_;

  // UI thread only.
  std::map<std::string, HostFunction, std::less<>> bindings_;
  bool running_ = false;
  bool quitPending_ = false;
};

Result<std::unique_ptr<Shell>> GtkShell::create(const ShellOptions& options) {
  if (gtkApi() == nullptr) {
    return fail(
        Error::make(fmt::format("the web view library {} could not be loaded", kWebKitGtkLibrary)));
  }
  if (!openDisplay()) return fail(Error::make("no display to open the window on"));

  const std::filesystem::path dataFolder = options.userDataFolder / "data";
  const std::filesystem::path cacheFolder = options.userDataFolder / "cache";
  for (const auto& folder : {options.userDataFolder, dataFolder, cacheFolder}) {
    if (Error err = makePrivateFolder(folder)) return fail(err);
  }
  GObjectPtr<WebKitWebsiteDataManager> data(
      gtk().webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(),
                                            "base-cache-directory", cacheFolder.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(
      gtk().webkit_web_context_new_with_website_data_manager(data.get()));

  GObjectPtr<WebKitUserContentManager> content(gtk().webkit_user_content_manager_new());
  if (!gtk().webkit_user_content_manager_register_script_message_handler(content.get(), kChannel)) {
    return fail(Error::make("register the web view's message channel"));
  }

  GObjectPtr<WebKitSettings> settings(gtk().webkit_settings_new());
  gtk().webkit_settings_set_enable_developer_extras(settings.get(), options.devTools);
  // A page of text and one progress bar gains nothing from GL compositing, and where there is no
  // GPU (virtual machines, remote desktops) that runs in software and takes a good part of a core
  // from a download while the bar moves.
  gtk().webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view = as<WebKitWebView>(gtk().g_object_new(
      gtk().webkit_web_view_get_type(), "web-context", context.get(), "user-content-manager",
      content.get(), "settings", settings.get(), nullptr));
  auto* window = as<GtkWindow>(gtk().gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk().gtk_window_set_title(window, options.title.c_str());
  if (options.center) gtk().gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  setIcon(window);
  gtk().gtk_container_add(as<GtkContainer>(window), as<GtkWidget>(view));

  std::unique_ptr<GtkShell> shell(new GtkShell(window, view, std::move(content)));
  connect(shell->content_.get(), fmt::format("script-message-received::{}", kChannel).c_str(),
          G_CALLBACK(onScriptMessage), shell.get());
  connect(window, "delete-event", G_CALLBACK(onDelete), shell.get());
  if (options.autoFocus) {
    connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), shell.get());
  }
  if (!options.devTools) {
    connect(view, "context-menu", G_CALLBACK(onContextMenu), shell.get());
  }
  shell->addScript(kBridgeScript);
  shell->setFixedSize(options.width, options.height);
  gtk().gtk_widget_show_all(as<GtkWidget>(window));
  return shell;
}

}  // namespace

std::string webViewVersion() {
  if (!openDisplay()) return "";
  return fmt::format("{}.{}.{}", gtk().webkit_get_major_version(), gtk().webkit_get_minor_version(),
                     gtk().webkit_get_micro_version());
}

Result<std::unique_ptr<Shell>> createShell(const ShellOptions& options) {
  return GtkShell::create(options);
}

}  // namespace mk
