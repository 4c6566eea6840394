#include "fork_gate.hpp"

#include <pthread.h>

namespace odstore::store {

namespace {

pthread_rwlock_t g_gate;
bool g_installed = false;
thread_local unsigned t_depth = 0;

bool init_gate() noexcept {
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) return false;
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const bool ready = pthread_rwlock_init(&g_gate, &attr) == 0;
  pthread_rwlockattr_destroy(&attr);
  return ready;
}

void before_fork() noexcept {
  pthread_rwlock_wrlock(&g_gate);
}
void after_fork_in_parent() noexcept {
  pthread_rwlock_unlock(&g_gate);
}
// The child's only thread has another id than the one that took the gate, so an unlock would not
// release it: the child starts with a fresh gate instead.
void after_fork_in_child() noexcept {
  init_gate();
  t_depth = 0;
}

}  // namespace

bool install_fork_gate() noexcept {
  if (g_installed) return true;
  if (!init_gate() || pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0)
    return false;
  g_installed = true;
  return true;
}

void enter_fork_gate() noexcept {
  if (t_depth++ == 0) pthread_rwlock_rdlock(&g_gate);
}

void leave_fork_gate() noexcept {
  if (--t_depth == 0) pthread_rwlock_unlock(&g_gate);
}

}  // namespace odstore::store
