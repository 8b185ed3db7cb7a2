#pragma once
// Every thread of the receiver runs one process-wide entry step first. A
// test that must tell its own threads from the sender's (one that fails the
// sender's allocations, say) sets it to mark the receiver's threads as its
// own; by default there is none.
namespace qov::testpeer {

void set_peer_thread_entry(void (*entry)());
// The first step of every receiver thread.
void run_peer_thread_entry();

}  // namespace qov::testpeer
