/*
 * Holds the entry step in an atomic pointer, so a test can set or clear it while receiver threads
 * read it; a null pointer means no step.
 */
#include "peer/rtsp/peer_threads.hpp"

#include <atomic>

namespace qov::testpeer {
namespace {
std::atomic<void (*)()> g_entry{nullptr};
}  // namespace

void set_peer_thread_entry(void (*entry)()) { g_entry.store(entry); }

void run_peer_thread_entry() {
  if (void (*const entry)() = g_entry.load()) entry();
}

}  // namespace qov::testpeer
