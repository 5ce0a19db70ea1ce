#pragma once
// Benchmarks that fix a process-wide setting (the worker-pool size, the shared speech
// encoders) measure each value in a fresh child: the program runs itself again as
// "<self> --child <args>" with the given variables set in place of inherited ones.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ka_bench {

// env holds "NAME=value" entries. Returns the child's exit status, 1 when it did not run.
inline int runChild(char* self, const std::vector<std::string>& env, const std::vector<char*>& args = {}) {
  std::vector<std::string> set = env;
  auto sameName = [](const std::string& a, const std::string& b) {
    const size_t n = b.find('=') + 1;
    return a.compare(0, n, b, 0, n) == 0;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& s : set) replaced |= sameName(*e, s);
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& s : set) envp.push_back(s.data());
  envp.push_back(nullptr);
  char child[] = "--child";
  std::vector<char*> argv = {self, child};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace ka_bench
