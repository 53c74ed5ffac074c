// Starting a program with posix_spawn and reading its two output pipes.
#include "Programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Looks a program up in the PATH folders and runs it as a child process with its three standard
// streams on pipes. RunProgram makes the pipes, starts the child, closes the child's ends in the
// parent, lets Exchange move the data in one poll loop, and then waits for the exit status. The
// pipe ends belong to objects that close them, so a throw on the way leaves no descriptor open.
extern char** environ;

namespace pei::coverage {
namespace {

// A pipe whose ends close with the object.
struct Pipe {
  int Ends[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps these descriptors out of the started program, which gets just the dup2
    // copies. Otherwise it would hold the write end of its own input and never see that input end.
    if (pipe2(Ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int& End : Ends) CloseEnd(End);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  static void CloseEnd(int& End) {
    if (End >= 0) close(End);
    End = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t Actions;
  SpawnActions() { posix_spawn_file_actions_init(&Actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&Actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// While it lives, a program that stops reading its input makes the write fail
// (EPIPE) instead of ending the tool.
struct IgnoreBrokenPipe {
  struct sigaction Saved {};
  IgnoreBrokenPipe() {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &Ignore, &Saved);
  }
  ~IgnoreBrokenPipe() { sigaction(SIGPIPE, &Saved, nullptr); }
  IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
  IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;
};

// Feeds the input and reads both output pipes until the program has closed
// them, so that no pipe fills up while another is waited on.
void Exchange(Pipe& In, int OutFd, int ErrFd, const std::string& Input, std::string& Out, std::string& Err) {
  pollfd Fds[3] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}, {In.Ends[1], POLLOUT, 0}};
  std::string* Into[2] = {&Out, &Err};
  size_t Written = 0;
  if (Input.empty()) {
    Pipe::CloseEnd(In.Ends[1]);
    // poll skips a negative descriptor, so -1 takes a pipe out of the loop.
    Fds[2].fd = -1;
  }
  char Buffer[65536];
  while (Fds[0].fd >= 0 || Fds[1].fd >= 0) {
    if (poll(Fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Fds[2].fd >= 0 && Fds[2].revents != 0) {
      const ssize_t N = (Fds[2].revents & POLLOUT) ? write(Fds[2].fd, Input.data() + Written, Input.size() - Written) : -1;
      if (N > 0) Written += static_cast<size_t>(N);
      if ((N < 0 && errno != EINTR && errno != EAGAIN) || Written == Input.size()) {
        // Closing the write end is what tells the program that its input is complete.
        Pipe::CloseEnd(In.Ends[1]);
        Fds[2].fd = -1;
      }
    }
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0) continue;
      // Also reached on a hang-up without data, where read returns 0 and the pipe is dropped from
      // the loop.
      const ssize_t N = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (N > 0)
        Into[I]->append(Buffer, static_cast<size_t>(N));
      else if (N == 0 || errno != EINTR)
        Fds[I].fd = -1;
    }
  }
}

}  // namespace

std::optional<std::string> FindProgram(const std::vector<std::string>& Names) {
  const char* Path = std::getenv("PATH");
  const std::string Folders = Path ? Path : "/usr/bin:/bin";
  // Names come before folders: the first name wins even when a later one lies in an earlier
  // folder.
  for (const std::string& Name : Names) {
    for (size_t From = 0; From <= Folders.size();) {
      // With "/a:/b" the first round takes "/a" and moves From to 3; the second finds no colon,
      // takes "/b" up to the size 5, and From = 6 ends the loop.
      const size_t Colon = std::min(Folders.find(':', From), Folders.size());
      const std::string Folder = Folders.substr(From, Colon - From);
      From = Colon + 1;
      if (Folder.empty()) continue;
      const std::filesystem::path Candidate = std::filesystem::path(Folder) / Name;
      std::error_code Ec;
      if (std::filesystem::is_regular_file(Candidate, Ec) && access(Candidate.c_str(), X_OK) == 0)
        return Candidate.string();
    }
  }
  return std::nullopt;
}

ProgramResult RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                         const std::string& Input) {
  Pipe In, Out, Err;
  SpawnActions Files;
  posix_spawn_file_actions_adddup2(&Files.Actions, In.Ends[0], 0);
  posix_spawn_file_actions_adddup2(&Files.Actions, Out.Ends[1], 1);
  posix_spawn_file_actions_adddup2(&Files.Actions, Err.Ends[1], 2);
  std::vector<char*> Argv;
  for (const std::string& A : Arguments) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Child = -1;
  const int Error = posix_spawn(&Child, Program.c_str(), &Files.Actions, nullptr, Argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (Error != 0) throw std::runtime_error("cannot start " + Program + ": " + std::strerror(Error));
  Pipe::CloseEnd(In.Ends[0]);
  // While the parent held this write end, reading the program's output would never come to an end.
  Pipe::CloseEnd(Out.Ends[1]);
  Pipe::CloseEnd(Err.Ends[1]);
  ProgramResult R;
  // Set after the start, because a program inherits ignored signals and would otherwise run with
  // SIGPIPE ignored.
  const IgnoreBrokenPipe Quiet;
  Exchange(In, Out.Ends[0], Err.Ends[0], Input, R.Out, R.Err);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  R.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

}  // namespace pei::coverage
