/*
 * Holds the process-wide pair of ONNX Runtime tables, general and provider, and wraps every use of
 * them. init resolves both tables and publishes them once through an atomic pointer. api and
 * ep_api read that pointer and throw until it is set, so init has to succeed before anything else
 * here can reach ONNX Runtime. check turns a returned status into a thrown error. status,
 * to_status, log and guard work in the other direction and do not let exceptions escape, so
 * failures reach ONNX Runtime as status objects.
 */
#include "ort/api.h"

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "logging.h"
#include "utf8.h"

namespace quorvel::ort::api {

namespace {

constexpr const char* kTarget = "quorvel::ort::api";

// Set once by the first successful capture and never freed.
std::atomic<const Table*> g_table{nullptr};

// Text with every NUL byte replaced by a blank, NUL-terminated by std::string.
std::string without_nuls(std::string_view text) {
  // Works on a copy so that embedded NULs can be replaced. The C API only receives c_str(), which
  // would otherwise cut the text at the first NUL.
  std::string out(text);
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

}  // namespace

error::Error ort_error(std::string message) { return error::Error(error::Error::Kind::Ort, std::move(message)); }

void init(const OrtApiBase* base) {
  if (base == nullptr) throw ort_error("null OrtApiBase");
  if (base->GetApi == nullptr) throw ort_error("OrtApiBase::GetApi missing");
  // Requests exactly VERSION. A runtime lacking it returns null, which is reported with the
  // runtime's version string when one is offered.
  const OrtApi* general = base->GetApi(VERSION);
  if (general == nullptr) {
    const std::string version = base->GetVersionString ? cstr(base->GetVersionString()) : std::string();
    throw ort_error(fmt::format("onnxruntime {} does not provide API version {}; this provider needs onnxruntime >= 1.29",
                                version, VERSION));
  }
  if (general->GetEpApi == nullptr) throw ort_error("OrtApi::GetEpApi missing");
  const OrtEpApi* ep = general->GetEpApi();
  if (ep == nullptr) throw ort_error("OrtEpApi unavailable");

  // The table is fully built before the exchange, so other threads never see it half filled.
  auto fresh = std::make_unique<Table>(Table{general, ep});
  const Table* expected = nullptr;
  // Only the first capture publishes; ownership then passes to g_table and the table is never
  // freed. If another init got there first, expected is non-null, fresh keeps its copy and frees
  // it on return.
  if (g_table.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();

  if (base->GetVersionString != nullptr)
    QV_INFO(kTarget, "api table captured", {"onnxruntime", cstr(base->GetVersionString())});
}

bool ready() noexcept { return g_table.load(std::memory_order_acquire) != nullptr; }

const OrtApi& api() {
  // The acquire load pairs with the acq_rel exchange in init, so a non-null pointer shows both
  // table fields already written.
  const Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) throw std::logic_error("onnxruntime API not initialised");
  return *t->api;
}

const OrtEpApi& ep_api() {
  const Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) throw std::logic_error("onnxruntime EP API not initialised");
  return *t->ep;
}

void check(OrtStatus* st, std::string_view name) {
  if (st == nullptr) return;
  const OrtApi& a = api();
  // Message and code are read before the status is released, because the message text belongs to
  // the status. A missing getter gives an empty message or code -1.
  const std::string message = a.GetErrorMessage ? cstr(a.GetErrorMessage(st)) : std::string();
  const int code = a.GetErrorCode ? static_cast<int>(a.GetErrorCode(st)) : -1;
  if (a.ReleaseStatus) a.ReleaseStatus(st);
  throw ort_error(fmt::format("{}: {} (code {})", name, message, code));
}

OrtStatus* status(std::uint32_t code, std::string_view message) noexcept {
  try {
    const OrtApi& a = api();
    // Every failure here, including tables not yet captured (api throws and the catch below
    // applies), ends in a null return.
    if (a.CreateStatus == nullptr) return nullptr;
    const std::string text = without_nuls(message);
    return a.CreateStatus(static_cast<OrtErrorCode>(code), text.c_str());
  } catch (...) {
    return nullptr;
  }
}

OrtStatus* to_status(const error::Error& err) noexcept {
  try {
    // The log call has its own try so that a logging failure cannot keep the status from being
    // created.
    QV_ERROR(kTarget, "returning error status to onnxruntime", {"err", err.text()});
  } catch (...) {
  }
  return status(static_cast<std::uint32_t>(err.ort_code()), err.text());
}

void log(const OrtLogger* logger, std::uint32_t severity, std::string_view message) noexcept {
  if (logger == nullptr) return;
  try {
    const OrtApi& a = api();
    if (a.Logger_LogMessage == nullptr) return;
    const std::string text = without_nuls(message);
    OrtStatus* st = a.Logger_LogMessage(logger, static_cast<OrtLoggingLevel>(severity), text.c_str(), "quorvel", 0, "ep");
    // The logger's own status is released and otherwise ignored, so logging never reports a
    // failure to its caller.
    if (st != nullptr && a.ReleaseStatus != nullptr) a.ReleaseStatus(st);
  } catch (...) {
  }
}

std::string lossy_utf8(std::string_view in) { return utf8::lossy(in); }

std::string cstr(const char* s) {
  if (s == nullptr) return {};
  return lossy_utf8(std::string_view(s));
}

// Two try levels. The inner one maps an Error to its own status, and any other exception to an
// internal error naming the callback. The outer one catches a throw while that message is being
// built and falls back to fixed text with code 1.
OrtStatus* guard(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    try {
      body();
      return nullptr;
    } catch (const error::Error& e) {
      return to_status(e);
    } catch (const std::bad_alloc&) {
      return to_status(error::Error::internal(fmt::format("{}: out of memory", name)));
    } catch (const std::exception& e) {
      return to_status(error::Error::internal(fmt::format("{} panicked: {}", name, e.what())));
    } catch (...) {
      return to_status(error::Error::internal(fmt::format("{} panicked: {}", name, "panic")));
    }
  } catch (...) {
    // Formatting the message failed (out of memory): report without text.
    return status(1, "internal: panic");
  }
}

}  // namespace quorvel::ort::api
