/*
 * Holds one process-wide function pointer in an atomic: the installer stores it with release and
 * each publish loads it with acquire, so any thread can publish without a lock.
 */
#include "sources/level_meter_hook.hpp"

#include <atomic>

namespace qov {

namespace {
std::atomic<StereoMeterPublishFn> g_meter_publish{nullptr};
}  // namespace

void set_stereo_meter_publisher(StereoMeterPublishFn fn) { g_meter_publish.store(fn, std::memory_order_release); }

void publish_stereo_meter_from_pcm16(const std::vector<int16_t>& interleaved_stereo) {
  const StereoMeterPublishFn fn = g_meter_publish.load(std::memory_order_acquire);
  if (fn != nullptr) fn(interleaved_stereo);
}

}  // namespace qov
