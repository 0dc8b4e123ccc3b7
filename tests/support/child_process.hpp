#pragma once
// A test's body run in a child process of its own: for what must not touch the test process
// (a seccomp filter, dropped capabilities, mounts).
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace lv::test {

// The exit status of a child that cannot make the conditions its test needs: the test skips.
inline constexpr int kCannotSetUp = 77;

// Runs `body` in a child process, in a private mount namespace when asked, and returns its exit
// status; -1 when it did not exit. `body` returns 0 when what it checks holds, another status when
// it does not, or kCannotSetUp; so does the child when the namespace cannot be made.
inline int in_child(bool private_mounts, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (private_mounts &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      ::_exit(kCannotSetUp);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// In a child process: gives up the capabilities that let root read and write any file, so that
// a file's permissions hold for it, and for the programs it starts, as for anyone. False when
// they cannot be given up.
inline bool drop_file_access_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Root would have them back in a program it starts, unless they leave the bounding set too.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    __user_cap_data_struct& set = caps[CAP_TO_INDEX(cap)];
    set.effective &= ~CAP_TO_MASK(cap);
    set.permitted &= ~CAP_TO_MASK(cap);
    set.inheritable &= ~CAP_TO_MASK(cap);
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace lv::test
