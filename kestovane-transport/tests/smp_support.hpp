// Shared pieces of the firmware tests: frames written by hand, and a fixture with a simulated
// mouse whose SMP characteristic either answers through a test's own hook or through the
// simulated boot loader.
#pragma once

#include <mutex>

#include "kestovane_platform/ble_sim_smp.hpp"
#include "kestovane_protocol/smp.hpp"
#include "kestovane_transport/ble_smp.hpp"
#include "link_test_support.hpp"

namespace kestovane_transport::testing {

namespace smp = kestovane_protocol::smp;
using Slots = std::vector<ImageSlotInfo>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A short CBOR text item.
inline Bytes txt(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(0x60 + s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A reply frame: op 3 (or as given), group 1, the body as given.
inline Bytes reply_frame(std::uint8_t seq, const Bytes& body, std::uint8_t op = 3,
                         std::uint8_t id = 0) {
  Bytes out{op,
            0,
            static_cast<std::uint8_t>(body.size() >> 8),
            static_cast<std::uint8_t>(body.size() & 0xFF),
            0,
            1,
            seq,
            id};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What the progress callback saw, with the test clock's time of each record.
class ProgressLog {
 public:
  OtaProgressCallback callback() {
    return [this](OtaProgress p) {
      std::lock_guard lk(m_);
      records_.push_back(std::move(p));
      times_.push_back(async::Clock::now());
    };
  }
  std::vector<OtaProgress> records() const {
    std::lock_guard lk(m_);
    return records_;
  }
  std::vector<async::Clock::time_point> times() const {
    std::lock_guard lk(m_);
    return times_;
  }
  void clear() {
    std::lock_guard lk(m_);
    records_.clear();
    times_.clear();
  }
  bool has_stage(std::string_view stage) const {
    std::lock_guard lk(m_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const OtaProgress& p) { return p.stage == stage; });
  }

 private:
  mutable std::mutex m_;
  std::vector<OtaProgress> records_;
  std::vector<async::Clock::time_point> times_;
};

class SmpTest : public LinkTest {
 protected:
  std::shared_ptr<sim::SimMouse> add_mouse(sim::MouseConfig cfg = {}) {
    cfg.has_smp = true;
    return bt_.add_mouse(std::move(cfg));
  }

  std::string text_of(const TransportError& e) { return to_string(e); }
};

}  // namespace kestovane_transport::testing
