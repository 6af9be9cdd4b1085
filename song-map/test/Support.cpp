/*
 * Runs child programs for the tests and judges the beat times and structure they report. Both
 * program wrappers go through runProgram, which builds the argument and environment lists, spawns
 * the child on two pipes, drains both until they close and only then reaps it. A failed start
 * throws, while a child that ran and failed comes back as a status, which makeTrack alone turns
 * into an exception. The two judging functions share no state with the process code and work only
 * on the values passed in.
 */
#include "Support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

extern char** environ;

namespace songmaptest {

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that `env` also names is dropped here, so the child sees one entry for
    // it, with the value from `env`.
    if (!env.count(name)) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // Pointers are taken only once envText is complete, because a growing vector moves its strings
  // and would leave them dangling. The same goes for argText below.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose the close-on-exec flag and survive into the program; the original
  // pipe ends close there by themselves.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  ProcessResult run;
  // Both pipes are polled together: reading one to its end first could hang once the child fills
  // the other and blocks.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ProcessResult runSongMap(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return runProgram(SONG_MAP_PROGRAM, args, env);
}

void makeTrack(const std::vector<std::string>& args) {
  ProcessResult run = runProgram(SONG_MAP_TRACKS, args);
  if (run.status != 0) throw std::runtime_error("track generator failed: " + run.err);
}

double fMeasure(const std::vector<double>& truth, const std::vector<double>& found, double from, double to) {
  std::vector<double> t, f;
  for (double x : truth)
    if (x >= from && x <= to) t.push_back(x);
  for (double x : found)
    if (x >= from && x <= to) f.push_back(x);
  if (t.empty() || f.empty()) return 0;
  size_t hits = 0, j = 0;
  // Both lists must ascend, since j never moves back. Truth 1.00, 1.50, 2.00 against found 1.05,
  // 1.60, 2.02 gives two hits (1.60 is 0.10 off), so precision, recall and result are each 2/3.
  for (double x : t) {
    while (j < f.size() && f[j] < x - 0.070) ++j;
    if (j < f.size() && std::fabs(f[j] - x) <= 0.070) {
      ++hits;
      ++j;
    }
  }
  if (hits == 0) return 0;
  double precision = static_cast<double>(hits) / static_cast<double>(f.size());
  double recall = static_cast<double>(hits) / static_cast<double>(t.size());
  return 2 * precision * recall / (precision + recall);
}

std::vector<std::string> structureFaults(const nlohmann::json& map) {
  std::vector<std::string> faults;
  const auto bars = map["bars"].get<std::set<double>>();
  std::set<double> segmentEdges;
  for (const auto& range : map["segments"]) segmentEdges.insert({range[0].get<double>(), range[1].get<double>()});
  for (const char* member : {"segments", "sections"}) {
    const nlohmann::json& ranges = map[member];
    for (size_t i = 0; i < ranges.size(); ++i) {
      for (size_t side = 0; side < 2; ++side) {
        // The outermost edges are excused from the bar check only; they must still be segment
        // edges. Edges are compared as exact doubles, without tolerance.
        const bool outer = (side == 0 && i == 0) || (side == 1 && i + 1 == ranges.size());
        const double edge = ranges[i][side].get<double>();
        if (!outer && bars.count(edge) == 0) faults.push_back(std::string(member) + " edge " + std::to_string(edge) + " is not a bar");
        if (segmentEdges.count(edge) == 0) faults.push_back(std::string(member) + " edge " + std::to_string(edge) + " is not a segment edge");
      }
    }
  }
  for (const auto& phrase : map["phrases"]) {
    bool inside = false;
    for (const auto& segment : map["segments"])
      inside = inside || (segment[0].get<double>() <= phrase[0].get<double>() && phrase[1].get<double>() <= segment[1].get<double>());
    if (!inside) faults.push_back("phrase " + phrase.dump() + " is not inside one segment");
  }
  return faults;
}

}  // namespace songmaptest
