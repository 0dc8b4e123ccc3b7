#pragma once
// Where openat2 is missing from the kernel (ENOSYS) or refused by a filter of system calls, as
// some containers and sandboxes answer the calls they do not allow (EPERM, EACCES), files below a
// folder are reached some other way. A test runs its body in a child process whose calls of
// openat2 fail with one of these errors (a seccomp filter), or, for 0, work. Another filter makes
// the opens of files fail as the system may refuse them.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace lv::test {

inline constexpr int kOpenat2Modes[] = {0, ENOSYS, EPERM, EACCES};

// In a child process: installs a seccomp filter, from now on also in the programs it starts, made
// of `rules`, which run with the system call's number loaded (calls of another architecture are
// allowed). False when no filter can be set.
inline bool install_seccomp_filter(std::initializer_list<sock_filter> rules) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), rules);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)rules;
  return false;  // no filter made for this architecture
#endif
}

// In a child process: makes its calls of openat2 fail with `error` from now on, also in the
// programs it starts (none for 0). False when no filter can be set.
inline bool refuse_openat2(int error) {
  if (error == 0) return true;
  return install_seccomp_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// In a child process: makes its opens of files below a folder (openat2, and openat with exactly
// `flags`) fail with `error` from now on, as a full descriptor table, a failing disk or a refused
// permission would make them fail. False when no filter can be set.
inline bool fail_opens_with_flags(int flags, int error) {
  const auto fail = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
  return install_seccomp_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low half
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(flags), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

inline std::string openat2_mode(int error) {
  return error == 0 ? "openat2 working" : std::string("openat2 failing with ") + std::strerror(error);
}

}  // namespace lv::test
