/*
 * Launches the agent binary with its output captured in a temporary folder, and reaches its port
 * over loopback TCP. Starting and waiting are separate steps, so a test can probe the port or send
 * signals in between; runAgent joins them for runs that end by themselves.
 */
#include "tests/agent/agent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace nubo::testing {

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd,
                           int outFd) {
  std::vector<std::string> argv{NUBO_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildOptions options;
  options.env = env;
  options.cwd = cwd;
  options.outFd = outFd;
  options.outPath = outputs_.file("stdout");
  options.errPath = outputs_.file("stderr");
  child_.start(argv, options);
}

AgentProcess::~AgentProcess() {
  // Runs before the members are destroyed, so the child is killed while the folder with its output
  // files still exists.
  kill();
}

ProcessResult AgentProcess::wait(std::chrono::milliseconds limit) {
  ProcessResult r;
  // Past the limit, status keeps its -1 and the texts read below hold whatever was written by
  // then.
  if (std::optional<int> status = child_.wait(limit)) {
    r.status = *status;
    r.bySignal = child_.endedBySignal();
  }
  r.out = test::readWholeFile(outputs_.file("stdout"));
  r.err = test::readWholeFile(outputs_.file("stderr"));
  return r;
}

ProcessResult runAgent(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       std::chrono::milliseconds limit) {
  AgentProcess p(args, env);
  return p.wait(limit);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() needs no check of its own: connect on -1 fails too and takes this branch.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  return test::eventually(
      [port] {
        // Each probe is a real connection, closed without sending a request.
        int fd = connectTo(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      limit);
}

std::optional<HttpReply> httpRequest(int port, const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body) {
  Connection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (!c.send(req)) return std::nullopt;
  // A reply to HEAD may announce a length but carries no body, so the reader has to know the
  // method.
  auto raw = c.readReply(method == "HEAD");
  if (!raw) return std::nullopt;
  return HttpReply{raw->status, std::move(raw->body)};
}

}  // namespace nubo::testing
