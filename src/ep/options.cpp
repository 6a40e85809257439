/*
 * Builds the provider's backend options for a session. from_session starts from the environment,
 * then looks up "ep.<lower-case name>.<key>" in the session configuration for each key in
 * SESSION_KEYS and applies any value found, in that order. warn_unread then lists every entry
 * under the same prefix and warns about those not read. Each ONNX Runtime function is checked for
 * presence before use and every returned status is released; a failure only skips one entry or the
 * warnings.
 */
#include "ep/options.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging.h"
#include "ort/api.h"

namespace quorvel::ep::options {

namespace {

constexpr const char* kTarget = "quorvel::ep::options";

// Frees a status returned by an ONNX Runtime call; statuses serve here only to detect failure.
void release(const OrtApi& a, OrtStatus* st) {
  if (st != nullptr && a.ReleaseStatus != nullptr) a.ReleaseStatus(st);
}

// Warns about each of the session's entries under the provider's prefix
// whose key the provider does not read: a key read only from the
// environment is named with its variable, any other with the keys that
// exist. Quiet when ONNX Runtime cannot list the entries.
void warn_unread(std::string_view ep_name, const OrtSessionOptions* session, const OrtApi& a) {
  if (a.GetSessionOptionsConfigEntries == nullptr || a.GetKeyValuePairs == nullptr ||
      a.ReleaseKeyValuePairs == nullptr)
    return;
  OrtKeyValuePairs* entries = nullptr;
  if (OrtStatus* st = a.GetSessionOptionsConfigEntries(session, &entries)) {
    release(a, st);
    return;
  }
  if (entries == nullptr) return;
  // Frees the entry list on every return below, including a throw from conversion or logging.
  const std::unique_ptr<OrtKeyValuePairs, void (*)(OrtKeyValuePairs*)> hold(entries, a.ReleaseKeyValuePairs);
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  std::size_t n = 0;
  a.GetKeyValuePairs(entries, &keys, &values, &n);
  if (keys == nullptr) return;
  // With ep_name "MyEP" the prefix is "ep.myep.", so the entry "ep.myep.threads" yields key
  // "threads".
  const std::string prefix = session_key(ep_name, "");
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == nullptr) continue;
    const std::string full = ort::api::lossy_utf8(keys[i]);
    if (!full.starts_with(prefix)) continue;
    const std::string_view key = std::string_view(full).substr(prefix.size());
    // Keys read from the session are accepted silently; others are checked against the
    // environment-only list to choose the warning.
    if (std::find(SESSION_KEYS.begin(), SESSION_KEYS.end(), key) != SESSION_KEYS.end()) continue;
    const auto env = std::find_if(ENVIRONMENT_ONLY.begin(), ENVIRONMENT_ONLY.end(),
                                  [&](const auto& e) { return e.first == key; });
    if (env != ENVIRONMENT_ONLY.end())
      QV_WARN(kTarget, "provider option read only from the environment, ignored", {"key", full},
              {"variable", env->second});
    else
      QV_WARN(kTarget, "unknown provider option, ignored", {"key", full},
              {"known", fmt::format("{}", fmt::join(SESSION_KEYS, ", "))});
  }
}

}  // namespace

// Lower-cases ASCII letters only; for example ("MyEP", "dump") gives "ep.myep.dump".
std::string session_key(std::string_view ep_name, std::string_view key) {
  std::string name(ep_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("ep.{}.{}", name, key);
}

exec::backend::Options from_session(std::string_view ep_name, const OrtSessionOptions* session) {
  // Environment values are the base; each session entry found overrides one of them.
  exec::backend::Options opts = exec::backend::Options::from_env();
  // Without a session or an initialised API, the environment values stand alone.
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
      // First call with a null buffer only to learn the size; whatever status it returns is
      // released and ignored.
      release(a, a.GetSessionConfigEntry(session, full.c_str(), nullptr, &size));
      if (size == 0) continue;
      std::vector<char> buf(size, '\0');
      std::size_t got = size;
      if (OrtStatus* st = a.GetSessionConfigEntry(session, full.c_str(), buf.data(), &got)) {
        release(a, st);
        continue;
      }
      // Trailing NUL bytes from the buffer are stripped after conversion, so "4\0" becomes "4".
      std::string value = ort::api::lossy_utf8(std::string_view(buf.data(), buf.size()));
      while (!value.empty() && value.back() == '\0') value.pop_back();
      QV_INFO(kTarget, "session option", {"key", full}, {"value", value});
      // apply gets the bare key, such as "threads", not the prefixed one.
      opts.apply(key, value);
    } catch (...) {
      // Reading an option never fails the provider: the earlier value stays.
    }
  }
  try {
    // Runs after the reads, so the warnings cover the same session the values came from.
    warn_unread(ep_name, session, a);
  } catch (...) {
    // A list that cannot be read only costs the warning.
  }
  QV_INFO(kTarget, "provider options", {"opts", opts.text()});
  return opts;
}

}  // namespace quorvel::ep::options
