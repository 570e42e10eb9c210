#include "quorvane/platform/notification_bus.h"

#include "quorvane/platform/toast_document.h"
#include "quorvane/platform/windows/wide_text.h"

#include <windows.h>
#include <hstring.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

// Windows toast notifications through the Windows Runtime's binary interface, which MinGW
// compiles: the runtime classes are activated by name through combase, and the few interfaces
// used are declared here as the Windows Runtime documents them (names, IIDs, method order).
namespace quorvane::platform {

namespace {

// Windows.Data.Xml.Dom.IXmlDocument, the default interface of XmlDocument: only passed on.
constexpr IID kIXmlDocument{0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

// Windows.Data.Xml.Dom.IXmlDocumentIO.
constexpr IID kIXmlDocumentIO{0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

// Windows.UI.Notifications.IToastNotificationFactory, the activation factory of ToastNotification.
constexpr IID kIToastNotificationFactory{0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
struct IToastNotificationFactory : IInspectable {
  // `content`: an IXmlDocument; `notification`: an IToastNotification.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** notification) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics.
constexpr IID kIToastNotificationManagerStatics{
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IInspectable** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IInspectable** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** content) = 0;
};

// Windows.UI.Notifications.IToastNotifier: its first method (the others are not used).
constexpr IID kIToastNotifier{0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* notification) = 0;
};

// One reference to an interface, released at the end of its scope.
template <typename Interface>
class Reference {
 public:
  Reference() = default;
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  ~Reference() {
    if (pointer_) pointer_->Release();
  }
  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  void** out() { return reinterpret_cast<void**>(&pointer_); }
  Interface** typed_out() { return &pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

std::string hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// A failed step: what it was, the system's words for its result, and the result.
void check(HRESULT result, const std::string& step) {
  if (SUCCEEDED(result)) return;
  std::string words = std::system_category().message(static_cast<int>(result));
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
  throw std::runtime_error(step + ": " + (words.empty() ? "" : words + " ") + "(" + hex(result) + ")");
}

// The functions of combase, found on each call in the system folder.
class Runtime {
 public:
  Runtime() : module_(LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), &FreeLibrary) {
    if (!module_) check(HRESULT_FROM_WIN32(GetLastError()), "The Windows Runtime (combase.dll)");
    load(initialize_, "RoInitialize");
    load(uninitialize_, "RoUninitialize");
    load(activate_, "RoActivateInstance");
    load(factory_, "RoGetActivationFactory");
    load(create_string_, "WindowsCreateString");
    load(delete_string_, "WindowsDeleteString");
    // A thread that has COM in another mode already can use the runtime as it is.
    const HRESULT joined = initialize_(RO_INIT_SINGLETHREADED);
    if (joined != RPC_E_CHANGED_MODE) check(joined, "RoInitialize");
    initialized_ = joined != RPC_E_CHANGED_MODE;
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    if (initialized_) uninitialize_();
  }

  // A Windows Runtime string, deleted at the end of its scope.
  class String {
   public:
    String(const Runtime& runtime, const std::wstring& text) : runtime_(runtime) {
      check(runtime.create_string_(text.c_str(), static_cast<UINT32>(text.size()), &value_), "WindowsCreateString");
    }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    ~String() { runtime_.delete_string_(value_); }
    HSTRING get() const { return value_; }

   private:
    const Runtime& runtime_;
    HSTRING value_ = nullptr;
  };

  // A new instance of `class_name`, by its default constructor.
  void activate(const wchar_t* class_name, Reference<IInspectable>& instance) const {
    check(activate_(String(*this, class_name).get(), instance.typed_out()), narrow(class_name));
  }

  // The activation factory (or the statics) of `class_name` through interface `iid`.
  void factory(const wchar_t* class_name, const IID& iid, void** out) const {
    check(factory_(String(*this, class_name).get(), iid, out), narrow(class_name));
  }

 private:
  template <typename Function>
  void load(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_.get(), name)));
    if (!function) check(HRESULT_FROM_WIN32(GetLastError()), name);
  }

  std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module_;
  bool initialized_ = false;
  decltype(&RoInitialize) initialize_ = nullptr;
  decltype(&RoUninitialize) uninitialize_ = nullptr;
  decltype(&RoActivateInstance) activate_ = nullptr;
  decltype(&RoGetActivationFactory) factory_ = nullptr;
  decltype(&WindowsCreateString) create_string_ = nullptr;
  decltype(&WindowsDeleteString) delete_string_ = nullptr;
};

class ToastNotificationBus : public NotificationBus {
 public:
  void notify(const std::string& app_id, const std::string& title, const std::string& message) override {
    Runtime runtime;

    Reference<IInspectable> document;
    runtime.activate(L"Windows.Data.Xml.Dom.XmlDocument", document);
    Reference<IXmlDocumentIO> loader;
    check(document->QueryInterface(kIXmlDocumentIO, loader.out()), "IXmlDocumentIO");
    check(loader->LoadXml(Runtime::String(runtime, widen(toast_document(title, message))).get()), "LoadXml");
    Reference<IInspectable> content;
    check(document->QueryInterface(kIXmlDocument, content.out()), "IXmlDocument");

    Reference<IToastNotificationFactory> toasts;
    runtime.factory(L"Windows.UI.Notifications.ToastNotification", kIToastNotificationFactory, toasts.out());
    Reference<IInspectable> toast;
    check(toasts->CreateToastNotification(content.get(), toast.typed_out()), "CreateToastNotification");

    Reference<IToastNotificationManagerStatics> manager;
    runtime.factory(L"Windows.UI.Notifications.ToastNotificationManager", kIToastNotificationManagerStatics,
                    manager.out());
    Reference<IInspectable> notifier_object;
    check(manager->CreateToastNotifierWithId(Runtime::String(runtime, widen(app_id)).get(), notifier_object.typed_out()),
          "CreateToastNotifierWithId");
    Reference<IToastNotifier> notifier;
    check(notifier_object->QueryInterface(kIToastNotifier, notifier.out()), "IToastNotifier");
    check(notifier->Show(toast.get()), "Show");
  }
};

}  // namespace

std::shared_ptr<NotificationBus> host_notification_bus() { return std::make_shared<ToastNotificationBus>(); }

}  // namespace quorvane::platform
