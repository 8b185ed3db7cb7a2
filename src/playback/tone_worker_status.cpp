/*
 * Keeps the two status hooks in atomics so that any thread can install or call them. Each note
 * loads its hook once and calls it only when one is set, so with no hooks installed the notes do
 * nothing.
 */
#include "playback/tone_worker_status.hpp"

#include <atomic>

namespace qov {

namespace {
std::atomic<ToneWorkerProgressHook> g_progress{nullptr};
std::atomic<ToneWorkerFinalHook> g_final{nullptr};
}  // namespace

void set_tone_worker_status_hooks(ToneWorkerProgressHook progress, ToneWorkerFinalHook final_result) {
  g_progress.store(progress);
  g_final.store(final_result);
}

// A null hook skips the call, so the tone can report progress whether or not a worker installed
// anything.
void note_tone_worker_progress(const ToneWorkerProgress& progress) {
  if (const ToneWorkerProgressHook h = g_progress.load()) h(progress);
}

void note_tone_worker_final(const QoZyproH11ToneTestAudit& audit) {
  if (const ToneWorkerFinalHook h = g_final.load()) h(audit);
}

}  // namespace qov
