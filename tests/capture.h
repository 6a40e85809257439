// Records the log events emitted on this thread while alive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging.h"

namespace quorvel::testing {

class Events {
 public:
  Events() : capture_([this](const logging::Record& r) { records.push_back(r); }) {}

  std::vector<const logging::Record*> with(std::string_view message) const {
    std::vector<const logging::Record*> out;
    for (const auto& r : records)
      if (r.message == message) out.push_back(&r);
    return out;
  }
  std::size_t count(std::string_view message) const { return with(message).size(); }
  // The first and the last event with this message (nullptr when none).
  const logging::Record* first(std::string_view message) const {
    const auto all = with(message);
    return all.empty() ? nullptr : all.front();
  }
  const logging::Record* last(std::string_view message) const {
    const auto all = with(message);
    return all.empty() ? nullptr : all.back();
  }
  // The field of the only event with this message ("" when absent).
  std::string field(std::string_view message, std::string_view name) const {
    const auto all = with(message);
    if (all.size() != 1) return "<" + std::to_string(all.size()) + " events>";
    const auto* f = all[0]->field(name);
    return f == nullptr ? "<no field>" : f->value;
  }
  void clear() { records.clear(); }

  std::vector<logging::Record> records;

 private:
  logging::ScopedCapture capture_;
};

}  // namespace quorvel::testing
