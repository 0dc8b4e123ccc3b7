#pragma once
// The substitute service as a program of its own, for the benchmarks: so that what a benchmark
// measures in its own process (time, memory) is not the service's. Started with the given
// arguments; its first output line says where it listens.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" char** environ;

namespace bench {

class ServiceProcess {
 public:
  // `env`: "NAME=value" entries the service gets ahead of this process's environment.
  explicit ServiceProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), LV_FAKE_SERVICE_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail("not started");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    https_ = nlohmann::json::parse(line).at("https").get<std::string>();
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& https() const { return https_; }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "the substitute service: %s\n", why);
    std::abort();
  }

  pid_t pid_ = 0;
  std::string https_;
};

}  // namespace bench
