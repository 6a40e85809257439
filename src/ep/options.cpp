#include "ep/options.h"

#include <vector>

#include "logging.h"
#include "ort/api.h"

namespace quorvel::ep::options {

namespace {

constexpr const char* kTarget = "quorvel::ep::options";

void release(const OrtApi& a, OrtStatus* st) {
  if (st != nullptr && a.ReleaseStatus != nullptr) a.ReleaseStatus(st);
}

}  // namespace

std::string session_key(std::string_view ep_name, std::string_view key) {
  std::string name(ep_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("ep.{}.{}", name, key);
}

exec::backend::Options from_session(std::string_view ep_name, const OrtSessionOptions* session) {
  exec::backend::Options opts = exec::backend::Options::from_env();
  if (session == nullptr || !ort::api::ready()) return opts;
  const OrtApi& a = ort::api::api();
  if (a.HasSessionConfigEntry == nullptr || a.GetSessionConfigEntry == nullptr) return opts;
  for (std::string_view key : SESSION_KEYS) {
    try {
      const std::string full = session_key(ep_name, key);
      int exists = 0;
      if (OrtStatus* st = a.HasSessionConfigEntry(session, full.c_str(), &exists)) {
        release(a, st);
        continue;
      }
      if (exists == 0) continue;
      std::size_t size = 0;
      release(a, a.GetSessionConfigEntry(session, full.c_str(), nullptr, &size));
      if (size == 0) continue;
      std::vector<char> buf(size, '\0');
      std::size_t got = size;
      if (OrtStatus* st = a.GetSessionConfigEntry(session, full.c_str(), buf.data(), &got)) {
        release(a, st);
        continue;
      }
      std::string value = ort::api::lossy_utf8(std::string_view(buf.data(), buf.size()));
      while (!value.empty() && value.back() == '\0') value.pop_back();
      QV_INFO(kTarget, "session option", {"key", full}, {"value", value});
      opts.apply(key, value);
    } catch (...) {
      // Reading an option never fails the provider: the earlier value stays.
    }
  }
  QV_INFO(kTarget, "provider options", {"opts", opts.text()});
  return opts;
}

}  // namespace quorvel::ep::options
