/*
 * Starts programs with posix_spawnp and follows each through a pidfd, so that waiting for the end
 * can have a time limit. Both start() and outside callers hand the process id to adopt(), which
 * opens the pidfd; wait() polls it, and reap() is the one place that collects the exit status and
 * clears the id. Output that goes to a pipe is gathered in pending_ and handed out line by line by
 * lineWith(). Starting or adopting again first stops the program the object held, so one object
 * follows one program at a time.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

extern char** environ;

namespace nubo::test {

namespace {

// The test's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice in the environment.
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings of texts, so texts must stay alive and unchanged until the
// spawn is done. The null at the end is what marks the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  stop();
  status_.reset();
  signalled_ = false;
  pending_.clear();
  if (argv.empty()) return false;

  int pipeFds[2] = {-1, -1};
  const bool piped = options.outFd < 0 && options.outPath.empty();
  // O_CLOEXEC keeps both ends out of other programs the test starts; the copy that dup2 makes as
  // descriptor 1 stays open across the exec.
  if (piped && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outFd, 1);
  } else if (!options.outPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  }
  if (!options.errPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The actions run in the order they were added, so relative outPath and errPath are opened from
  // the test's own directory, before this change of directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Has to follow the dup2 actions: outFd and the pipe's end are usually 3 or above and would be
  // closed before they were copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask are inherited through exec; without this reset a SIGTERM
  // blocked in the test would not end the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    envTexts = environmentWith(options.env);
    envp = pointers(envTexts);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(),
                        options.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the test held this end open, lineWith() would never see the end of the output.
  if (piped) ::close(pipeFds[1]);
  if (rc != 0) {
    if (piped) ::close(pipeFds[0]);
    return false;
  }
  const int out = piped ? pipeFds[0] : -1;
  if (!adopt(pid)) {
    if (out >= 0) ::close(out);
    return false;
  }
  // Set only after adopt(), whose stop() closes whatever out_ holds.
  out_ = out;
  return true;
}

bool ChildProcess::adopt(pid_t pid) {
  stop();
  status_.reset();
  signalled_ = false;
  pending_.clear();
  if (pid <= 0) return false;
  pid_ = pid;
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) {
    // Without it no wait could have a limit: better no program than one the test cannot time.
    stop();
    return false;
  }
  return true;
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool quiet) {
  ChildOptions options;
  if (quiet) options.errPath = "/dev/null";
  return start(argv, options);
}

std::optional<std::string> ChildProcess::lineWith(std::string_view marker,
                                                  std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines without the marker are dropped for good, and the rest waits for the next call: with
    // "a\nready 80\nb" pending and the marker "ready", "a" is lost, "ready 80" returned and "b"
    // kept.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.find(marker) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::read(out_, buf, sizeof buf);
    // At the end of the output or on an error, a last line without its newline stays in pending_
    // and is not returned.
    if (got <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const bool forever = limit == std::chrono::milliseconds::max();
  // Adding the largest duration to now would overflow, so "forever" gets its own end point and a
  // poll timeout of -1.
  const auto until = forever ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + limit;
  for (;;) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // A negative rest must become 0, since poll takes a negative timeout as no limit.
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd p{pidFd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // The pidfd is readable, so the program has ended and waitpid returns without blocking; 0
    // means no signal is sent.
    reap(0);
    return status_;
  }
}

bool ChildProcess::signal(int sig) {
  if (pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

void ChildProcess::reap(int sig) {
  if (pid_ > 0) {
    if (sig != 0) ::kill(pid_, sig);
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    signalled_ = got == pid_ && WIFSIGNALED(raw);
    if (got != pid_) {
      // waitpid gave no status, for instance because the child had already been collected
      // elsewhere.
      status_ = -1;
    } else if (WIFEXITED(raw)) {
      status_ = WEXITSTATUS(raw);
    } else {
      // SIGKILL is 9 and gives 137; a program may also exit with 137 itself, which signalled_
      // tells apart.
      status_ = 128 + WTERMSIG(raw);
    }
    // The number may belong to another process from now on.
    pid_ = -1;
  }
  if (pidFd_ >= 0) {
    ::close(pidFd_);
    pidFd_ = -1;
  }
}

void ChildProcess::kill() {
  // out_ stays open, so lineWith() can still read what the program wrote before it ended.
  reap(SIGKILL);
}

void ChildProcess::stop() {
  // Does nothing when the program has already been waited for, and status_ stays for later calls
  // of wait().
  reap(SIGTERM);
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

int runProgram(const std::vector<std::string>& argv) {
  ChildProcess child;
  ChildOptions options;
  options.outPath = "/dev/null";
  options.errPath = "/dev/null";
  if (!child.start(argv, options)) return -1;
  std::optional<int> status = child.wait(std::chrono::milliseconds::max());
  if (!status || child.endedBySignal()) return -1;
  return *status;
}

}  // namespace nubo::test
