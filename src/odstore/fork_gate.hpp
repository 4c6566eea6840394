// The fork gate: the server forks for snapshots, rewrites and full syncs, and the child locks
// object mutexes while it serialises objects. A thread that held one at the moment of the fork
// does not exist in the child, so that mutex would stay locked there for ever. Threads of our own
// therefore hold the gate shared around every section that locks object mutexes, and the fork
// takes it exclusively first (writer-preferring: a busy writer cannot starve a fork). Nothing that
// holds the gate waits for the main thread, which is the thread that forks.
#pragma once

namespace odstore::store {

// Registers the fork handlers once; false when the gate cannot be set up.
bool install_fork_gate() noexcept;

// The outermost call of a thread takes the gate shared; nested calls only count.
void enter_fork_gate() noexcept;
void leave_fork_gate() noexcept;

}  // namespace odstore::store
