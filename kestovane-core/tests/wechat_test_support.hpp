// A stand-in for the WeChat dictation shortcut that writes what it does into a timeline, so
// tests can check the order of key presses, key releases and audio.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_core/wechat.hpp"

namespace wechat_test {

namespace wechat = kestovane_core::wechat;

struct Event {
  std::string what;  // "press", "release", "release on drop", or what a test adds
  wechat::Clock::time_point at;
  std::size_t mark = 0;  // whatever the test's `mark` function said at that moment
};

class Timeline {
 public:
  explicit Timeline(std::function<std::size_t()> mark = [] { return std::size_t{0}; })
      : mark_(std::move(mark)) {}
  void add(std::string what) {
    Event e{std::move(what), wechat::Clock::now(), mark_()};
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.what);
    return out;
  }
  std::optional<Event> find(const std::string& what) const {
    for (const auto& e : events())
      if (e.what == what) return e;
    return std::nullopt;
  }

 private:
  std::function<std::size_t()> mark_;
  mutable std::mutex m_;
  std::vector<Event> events_;
};

struct ShortcutScript {
  std::optional<std::string> press_error{};
  std::optional<std::string> release_error{};
};

inline wechat::PressShortcut fake_shortcut(std::shared_ptr<Timeline> timeline,
                                           ShortcutScript script = {}) {
  class Guard final : public wechat::ShortcutGuard {
   public:
    Guard(std::shared_ptr<Timeline> t, std::optional<std::string> e)
        : timeline_(std::move(t)), release_error_(std::move(e)) {}
    ~Guard() override {
      if (held_) timeline_->add("release on drop");
    }
    std::expected<void, std::string> release() override {
      held_ = false;
      timeline_->add("release");
      if (release_error_) return std::unexpected(*release_error_);
      return {};
    }

   private:
    std::shared_ptr<Timeline> timeline_;
    std::optional<std::string> release_error_;
    bool held_ = true;
  };
  return
      [timeline, script]() -> std::expected<std::unique_ptr<wechat::ShortcutGuard>, std::string> {
        if (script.press_error) {
          timeline->add("press failed");
          return std::unexpected(*script.press_error);
        }
        timeline->add("press");
        return std::make_unique<Guard>(timeline, script.release_error);
      };
}

}  // namespace wechat_test
