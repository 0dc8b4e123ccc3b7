/*
 * Starts a program with posix_spawn, feeds its standard input and collects its two output streams,
 * then reaps it. The parent keeps one end of each channel and closes its copies of the child's
 * ends right after the start, since end of file depends on that. A single poll loop serves all the
 * channels together, so neither side can block for good on a full buffer while the other waits.
 * Only when the loop is over is the child waited for and its status turned into a Result.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/unique_fd.hpp"

extern char** environ;

namespace lv::process {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The environment of the caller with LC_ALL=C in place of any locale choice.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The inherited entry is left out so that the one appended below is the only LC_ALL. LANG and
    // the other LC_ variables may stay, because LC_ALL overrides them.
    if (entry.starts_with("LC_ALL=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The null-ended array that posix_spawn expects. The pointers lead into `texts`, which must
// outlive the array and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SystemRunner final : public Runner {
 public:
  std::expected<Result, StartError> run(const std::vector<std::string>& argv,
                                        const Options& options) override {
    if (argv.empty()) return std::unexpected(StartError{std::make_error_code(std::errc::invalid_argument)});
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of the child, and out of children that other
    // threads start; the copies dup2 makes on 1 and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(StartError{last_error()});
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(StartError{last_error()});
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
    // Standard input is a socket so that a child that stops reading cannot raise SIGPIPE here.
    UniqueFd in_parent, in_child;
    if (options.input) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::unexpected(StartError{last_error()});
      in_parent = UniqueFd(sv[0]);
      in_child = UniqueFd(sv[1]);
      ::shutdown(in_parent.get(), SHUT_RD);
      ::shutdown(in_child.get(), SHUT_WR);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_child.get() >= 0)
      posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

    // The child starts with no blocked signals and SIGPIPE at its default, whatever this
    // process has chosen for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment();
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    const bool has_slash = argv[0].find('/') != std::string::npos;
    int rc = has_slash
                 ? ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data())
                 : ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) return std::unexpected(StartError{std::error_code(rc, std::generic_category())});
    // While this process held a write end, the reads below would never see end of file and the
    // loop would not finish.
    out_w.close();
    err_w.close();
    in_child.close();

    Result result;
    std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view{};
    // Empty input has nothing to send, so closing now gives the child its end of file.
    if (in_parent.get() >= 0 && pending.empty()) in_parent.close();
    char buf[65536];
    // A closed channel drops out of the next round. The output ends close at end of file, which
    // comes once every process holding the write end has closed it, including any the child
    // started itself.
    while (out_r.get() >= 0 || err_r.get() >= 0 || in_parent.get() >= 0) {
      pollfd fds[3];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out_r.get() >= 0) fds[idx_out = n++] = {out_r.get(), POLLIN, 0};
      if (err_r.get() >= 0) fds[idx_err = n++] = {err_r.get(), POLLIN, 0};
      if (in_parent.get() >= 0) fds[idx_in = n++] = {in_parent.get(), POLLOUT, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
        // Any event counts, not just POLLIN: a hang-up without data must also reach read, whose 0
        // closes the descriptor.
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
          fd.close();
          return;
        }
        // Past the limit the bytes are still read, so the child never stalls on a full pipe. With
        // max_capture 10 and a first read of 65536, 10 bytes are kept; after that room is 0.
        std::size_t room = options.max_capture > into.size() ? options.max_capture - into.size() : 0;
        into.append(buf, std::min(room, static_cast<std::size_t>(got)));
      };
      drain(idx_out, out_r, result.out);
      drain(idx_err, err_r, result.err);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        // POLLOUT promises only some space, so a blocking send of all that is pending could stall
        // while the child waits for its output to be read. MSG_DONTWAIT sends what fits and leaves
        // the rest for later rounds.
        ssize_t put = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The child no longer reads its input. That is not an error of the run: its output and
        // status are still collected.
        if (put <= 0) {
          in_parent.close();
        } else {
          pending.remove_prefix(static_cast<std::size_t>(put));
          if (pending.empty()) in_parent.close();
        }
      }
    }
    int status = 0;
    // A signal handler may interrupt the wait, which is then repeated. On any other failure the
    // status is unknown, reported as exit_code -1 with signal 0 and the output gathered so far.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = 0;
        result.exit_code = -1;
        return result;
      }
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = -1;
      result.signal = WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<Runner> system_runner() {
  static const auto runner = std::make_shared<SystemRunner>();
  return runner;
}

}  // namespace lv::process
