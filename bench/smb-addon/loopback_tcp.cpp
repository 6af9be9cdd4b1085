// Plain TCP over loopback, for scale beside the SMB streams: a child process writes 1 GiB in
// 1 MiB writes from memory (no file, no protocol), this process reads it into one 16 MiB buffer.
// Prints "MiB/s receiver-CPU-seconds sender-CPU-seconds".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Both processes count against this: the child stops after sending it and the parent rejects a run
// that received anything else.
constexpr std::size_t total = std::size_t{1} << 30;
constexpr std::size_t write_size = 1u << 20;
constexpr std::size_t read_size = 16u << 20;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs in the forked child and leaves through _exit, so it never returns into main and does not
// flush stdio buffers copied from the parent. The exit status is how the parent learns of a
// failure.
[[noreturn]] void send_all(const sockaddr_in& to) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) _exit(1);
  std::vector<char> block(write_size, 'x');
  for (std::size_t sent = 0; sent < total;) {
    // Resumes inside the block after a partial write: with 300000 bytes sent, the next write
    // starts at 300000 and asks for the remaining 748576. No write crosses the block's end, so the
    // count lands exactly on total.
    ssize_t n = write(s, block.data() + sent % write_size, write_size - sent % write_size);
    if (n <= 0) _exit(1);
    sent += static_cast<std::size_t>(n);
  }
  close(s);
  _exit(0);
}

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname then writes it into addr,
  // which the child inherits through fork.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback listener");
    return 1;
  }
  // The socket is already listening, so the child can connect before the parent reaches accept.
  pid_t sender = fork();
  if (sender == 0) send_all(addr);
  int s = accept(listener, nullptr, nullptr);
  if (s < 0) {
    std::perror("accept");
    return 1;
  }
  std::vector<char> buf(read_size);
  std::memset(buf.data(), 0, buf.size());  // faulted in before the clock starts, as a reused block is
  auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  // Ends on 0, when the sender has closed, and on an error too; the byte count below tells a
  // complete transfer from a broken one.
  for (ssize_t n; (n = read(s, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  // Must come before the RUSAGE_CHILDREN query, which counts only children that have been waited
  // for.
  waitpid(sender, &status, 0);
  if (got != total || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", got, total);
    return 1;
  }
  rusage self{}, child{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &child);
  std::printf("%.0f %.2f %.2f\n", static_cast<double>(total) / (1024.0 * 1024.0) / secs,
              seconds(self.ru_utime) + seconds(self.ru_stime), seconds(child.ru_utime) + seconds(child.ru_stime));
  return 0;
}
