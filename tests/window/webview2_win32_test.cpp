// Our WebView2 declarations against the published slot numbers: each method is called on an object
// whose vtable slot N answers N, so a missing or misplaced placeholder shows as a wrong number.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>

#include "window/webview2.hpp"

namespace mk::webview2 {
namespace {

template <std::size_t N>
HRESULT STDMETHODCALLTYPE answerSlot() {
  // Returns its own slot number, so a call's result shows which vtable slot it went through.
  return static_cast<HRESULT>(N);
}

template <std::size_t... N>
std::array<void*, sizeof...(N)> slotTable(std::index_sequence<N...>) {
  // Entry N points to answerSlot<N>, so slot N of the table answers N, for N from 0 to 39.
  return {reinterpret_cast<void*>(&answerSlot<N>)...};
}

// Laid out as a COM object: its first word points to the vtable.
struct SlotObject {
  // The only member, so a SlotObject's first word is its vtable pointer, as a COM object's is.
  void* const* vtable;

  template <class Interface>
  Interface* as() {
    // A virtual call through the returned pointer reads its function from table. Each method
    // therefore returns the slot its declaration occupies in that interface.
    return reinterpret_cast<Interface*>(this);
  }
};

TEST(WebView2Layout, EveryMethodWeCallSitsInItsPublishedSlot) {
  // 40 slots cover the highest slot checked, 34. Being static, the table outlives every call made
  // through object.
  static const auto table = slotTable(std::make_index_sequence<40>());
  SlotObject object{table.data()};
  struct Case {
    const char* method;
    HRESULT slot;  // counting QueryInterface, AddRef and Release as 0 to 2
    std::function<HRESULT(SlotObject&)> call;
  };
  // Null and empty arguments do no harm here, since answerSlot takes no parameters and
  // dereferences nothing.
  const Case cases[] = {
      {"ICoreWebView2Environment::CreateCoreWebView2Controller", 3,
       [](SlotObject& o) {
         return o.as<ICoreWebView2Environment>()->createCoreWebView2Controller(nullptr, nullptr);
       }},
      {"ICoreWebView2Controller::put_Bounds", 6,
       [](SlotObject& o) { return o.as<ICoreWebView2Controller>()->putBounds(RECT{}); }},
      {"ICoreWebView2Controller::MoveFocus", 12,
       [](SlotObject& o) {
         return o.as<ICoreWebView2Controller>()->moveFocus(MoveFocusReason::Programmatic);
       }},
      {"ICoreWebView2Controller::NotifyParentWindowPositionChanged", 23,
       [](SlotObject& o) {
         return o.as<ICoreWebView2Controller>()->notifyParentWindowPositionChanged();
       }},
      {"ICoreWebView2Controller::Close", 24,
       [](SlotObject& o) { return o.as<ICoreWebView2Controller>()->close(); }},
      {"ICoreWebView2Controller::get_CoreWebView2", 25,
       [](SlotObject& o) { return o.as<ICoreWebView2Controller>()->getCoreWebView2(nullptr); }},
      {"ICoreWebView2::get_Settings", 3,
       [](SlotObject& o) { return o.as<ICoreWebView2>()->getSettings(nullptr); }},
      {"ICoreWebView2::NavigateToString", 6,
       [](SlotObject& o) { return o.as<ICoreWebView2>()->navigateToString(L""); }},
      {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated", 27,
       [](SlotObject& o) {
         return o.as<ICoreWebView2>()->addScriptToExecuteOnDocumentCreated(L"", nullptr);
       }},
      {"ICoreWebView2::ExecuteScript", 29,
       [](SlotObject& o) { return o.as<ICoreWebView2>()->executeScript(L"", nullptr); }},
      {"ICoreWebView2::add_WebMessageReceived", 34,
       [](SlotObject& o) {
         return o.as<ICoreWebView2>()->addWebMessageReceived(nullptr, nullptr);
       }},
      {"ICoreWebView2Settings::put_AreDevToolsEnabled", 12,
       [](SlotObject& o) { return o.as<ICoreWebView2Settings>()->putAreDevToolsEnabled(FALSE); }},
      {"ICoreWebView2Settings::put_AreDefaultContextMenusEnabled", 14,
       [](SlotObject& o) {
         return o.as<ICoreWebView2Settings>()->putAreDefaultContextMenusEnabled(FALSE);
       }},
      {"ICoreWebView2WebMessageReceivedEventArgs::get_WebMessageAsJson", 4,
       [](SlotObject& o) {
         return o.as<ICoreWebView2WebMessageReceivedEventArgs>()->getWebMessageAsJson(nullptr);
       }},
      // The runtime calls our handlers' Invoke in slot 3.
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke", 3,
       [](SlotObject& o) {
         return o.as<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>()->invoke(S_OK,
                                                                                           nullptr);
       }},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke", 3,
       [](SlotObject& o) {
         return o.as<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>()->invoke(S_OK,
                                                                                          nullptr);
       }},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::Invoke", 3,
       [](SlotObject& o) {
         return o.as<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>()->invoke(
             S_OK, nullptr);
       }},
      {"ICoreWebView2WebMessageReceivedEventHandler::Invoke", 3,
       [](SlotObject& o) {
         return o.as<ICoreWebView2WebMessageReceivedEventHandler>()->invoke(nullptr, nullptr);
       }},
  };
  // A wrong slot fails with the method's name. For example, put_Bounds answering 7 means one
  // declaration too many sits before it in ICoreWebView2Controller.
  for (const Case& c : cases) EXPECT_EQ(c.call(object), c.slot) << c.method;
}

}  // namespace
}  // namespace mk::webview2
