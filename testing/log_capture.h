// Test helper: collects the lines the server logger writes while it lives, each as "<level>: <text>"
// ("error: Failed to open file ...").
//
//   vorla::LogCapture logs;
//   do_something();
//   EXPECT_TRUE(logs.has("error: Failed to open file /x"));  // one whole line
//   EXPECT_TRUE(logs.contains("Failed to open file"));       // part of a line
//   EXPECT_TRUE(logs.has_message("Failed to open file /x"));  // one whole message, whatever its level
// Make it before starting threads that log, and end it after they stopped (the sink list is not
// guarded).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "vorlaserver/common/log.h"

namespace vorla {

class LogCapture {
 public:
  LogCapture() : log_(logger()), sink_(std::make_shared<Sink>()), old_level_(log_->level()) {
    log_->sinks().push_back(sink_);
    log_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = log_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    return sink_->lines;
  }
  // True when some line is exactly `line`.
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // True when some line contains `text`.
  bool contains(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Every line so far, each ended by a newline.
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }
  // The messages alone (no level), oldest first.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    return sink_->messages;
  }
  // True when some message is exactly `message`; how many are.
  bool has_message(const std::string& message) const { return count(message) > 0; }
  size_t count(const std::string& message) const {
    const auto all = messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    sink_->lines.clear();
    sink_->messages.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<std::string> lines;     // GUARDED_BY(lines_mu)
    std::vector<std::string> messages;  // GUARDED_BY(lines_mu)
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      std::string message(msg.payload.data(), msg.payload.size());
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.push_back(std::string(level.data(), level.size()) + ": " + message);
      messages.push_back(std::move(message));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vorla
