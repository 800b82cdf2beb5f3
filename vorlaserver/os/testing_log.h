// Test helper: captures the server logger's lines (level and text) while in scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "vorlaserver/common/log.h"

namespace vorla::testing {

// Records what the server logger writes while the object lives, so tests can check for exact lines
// or parts of them. The constructor adds a private sink and lowers the logger to debug; the
// destructor removes that sink and restores the level. Lines pass from the logger into the sink's
// list, and readers get a copy of it.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), old_level_(logger()->level()) {
    logger()->sinks().push_back(sink_);
    logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger()->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        // Erasing invalidates the iterator, so the loop must stop here.
        break;
      }
    logger()->set_level(old_level_);
  }
  // Lines as "<level>: <text>", e.g. "error: bind nqn... failed".
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      // The base class holds this same mutex while it calls sink_it_, which therefore must not
      // lock it again.
      std::lock_guard<std::mutex> l(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> l(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is not NUL-terminated, so it is copied by length.
      lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vorla::testing
