#include "daemon/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace sorvik::daemon {

namespace {

using TClock = std::chrono::steady_clock;

// Both ends of a pipe, closed when it goes.
struct TPipe {
    int Fd[2] = {-1, -1};
    TPipe()
    {
        // O_CLOEXEC keeps these descriptors out of the started program. If it inherited the write
        // end of its own input, it would never see that input end. The copies made by dup2 do not
        // carry the flag.
        if (::pipe2(Fd, O_CLOEXEC) != 0)
            Fd[0] = Fd[1] = -1;
    }
    ~TPipe()
    {
        Close(0);
        Close(1);
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    bool Ok() const { return Fd[0] >= 0; }
    void Close(int aEnd)
    {
        // Set to -1 as it is closed, so a second Close or the destructor cannot close a descriptor
        // that has since been given the same number.
        if (Fd[aEnd] >= 0)
            ::close(std::exchange(Fd[aEnd], -1));
    }
};

// A descriptor, closed when it goes; -1 for none.
struct TFd {
    int Fd;
    explicit TFd(int aFd) : Fd(aFd) {}
    ~TFd()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

// The lines of a byte stream, as they complete, until a budget of bytes
// or lines is spent; what comes after it is only counted.
class TLines {
public:
    TLines(const std::function<void(const std::string&)>& aOut, std::size_t aBytes, std::size_t aLines)
        : FOut(aOut), FBytes(aBytes), FLines(aLines)
    {
    }
    void Add(const char* aData, std::size_t aSize)
    {
        for (std::size_t i = 0; i < aSize; ++i) {
            if (Spent()) {
                FDropped += aSize - i;
                return;
            }
            --FBytes;
            if (aData[i] == '\n') {
                Flush();
                continue;
            }
            FLine += aData[i];
            if (FLine.size() >= MaxProgramLine || FBytes == 0)
                Flush();
        }
    }
    void End()
    {
        if (!FLine.empty())
            Flush();
    }
    std::uint64_t Dropped() const { return FDropped; }

private:
    bool Spent() const { return FBytes == 0 || FLines == 0; }
    void Flush()
    {
        if (!FLine.empty() && FLine.back() == '\r')
            FLine.pop_back();
        if (FOut)
            FOut(FLine);
        FLine.clear();
        if (FLines > 0)
            --FLines;
    }

    const std::function<void(const std::string&)>& FOut;
    std::string FLine;
    std::size_t FBytes;
    std::size_t FLines;
    std::uint64_t FDropped = 0;
};

// Inherited variables with the prefix are dropped first, so a program sees only those set for this
// run and no name appears twice because of an inherited one.
std::vector<std::string> Environment(const std::vector<std::string>& aOwn)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, ProgramEnvPrefix, std::strlen(ProgramEnvPrefix)) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), aOwn.begin(), aOwn.end());
    return env;
}

// The pointers lead into aWords, which must stay alive and unchanged until the program is started.
// The null pointer ends the list, as exec needs.
std::vector<char*> Pointers(std::vector<std::string>& aWords)
{
    std::vector<char*> p;
    for (std::string& w : aWords)
        p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// SIGPIPE blocked in this thread while it writes to the program, which may
// close its input unread: the write then fails with EPIPE, and the signal
// it raised is taken off the thread before the old mask comes back.
class TNoSigPipe {
public:
    TNoSigPipe()
    {
        sigemptyset(&FPipe);
        sigaddset(&FPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
    }
    ~TNoSigPipe()
    {
        // A SIGPIPE still pending when the old mask returns would be delivered then, and by
        // default it ends the whole service. The zero time-out makes the call return at once when
        // none is pending.
        if (FRaised) {
            const timespec none{};
            while (::sigtimedwait(&FPipe, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }
    TNoSigPipe(const TNoSigPipe&) = delete;
    TNoSigPipe& operator=(const TNoSigPipe&) = delete;
    void Raised() { FRaised = true; }

private:
    sigset_t FPipe{};
    sigset_t FOld{};
    bool FRaised = false;
};

// A negative id addresses a process group. It equals the child's process id because the child is
// started with group 0, which makes it the leader of a new one.
void KillGroup(pid_t aPid)
{
    // The group is the child's own: it and whatever it started. The child
    // is not reaped before this, so its id, and the group's, are not free
    // for another process to take.
    ::kill(-aPid, SIGKILL);
}

// Whether the child ended, leaving it a zombie to be reaped.
bool Ended(pid_t aPid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(aPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == aPid;
}

}  // namespace

bool TProgramResult::CannotStart() const
{
    if (Started)
        return false;
    switch (StartError) {
    case E2BIG:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ELIBBAD:
    case EINVAL: return true;
    default: return false;  // EAGAIN, ENOMEM, EMFILE, ETXTBSY ...: they pass
    }
}

// The order matters: a program killed for the stop or the time-out also has a signal, and would
// otherwise be described by that alone.
std::string TProgramResult::Describe() const
{
    if (!Started)
        return "cannot start: " + Error;
    if (Broken)
        return "killed: the service stops";
    if (TimedOut)
        return "killed: it ran longer than RunTimeout";
    if (ExitCode >= 0)
        return "exit " + std::to_string(ExitCode);
    return "ended by signal " + std::to_string(Signal);
}

TProgramResult RunProgram(const TProgramRun& aRun)
{
    TProgramResult result;
    if (aRun.Argv.empty()) {
        result.Error = "no program";
        return result;
    }
    TPipe in, out;
    if (!in.Ok() || !out.Ok()) {
        result.Error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Fd[1], STDERR_FILENO);
    // Nothing of the service's beyond the three: a descriptor opened
    // without close-on-exec by a library must not reach the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, which a time-out kills whole; no signal blocked or
    // ignored that the service blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The child shares the service's memory until it runs the program
    // instead of copying its page tables, whatever the service's size.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_USEVFORK | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = aRun.Argv;
    std::vector<std::string> env = Environment(aRun.Env);
    std::vector<char*> argvP = Pointers(argv), envP = Pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argvP[0], &actions, &attr, argvP.data(), envP.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.StartError = rc;
        result.Error = "\"" + aRun.Argv[0] + "\": " + std::strerror(rc);
        return result;
    }
    result.Started = true;
    if (aRun.Started)
        aRun.Started(pid);
    in.Close(0);
    out.Close(1);
    ::fcntl(in.Fd[1], F_SETFL, O_NONBLOCK);
    if (aRun.Stdin.empty())
        in.Close(1);

    // Readable once the child ended: its end wakes the loop at once. The
    // child is not reaped before the end of this run, so the id is its.
    TFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    TNoSigPipe noSigPipe;
    const auto deadline = TClock::now() + aRun.Timeout;
    std::size_t written = 0;
    TLines lines(aRun.Output, aRun.OutputCap, aRun.OutputLines);
    bool exited = false;
    int status = 0;
    // After the program ended, its output is read to its end, or for a
    // short while when something it started holds the pipe open.
    TClock::time_point drainUntil{};
    char buffer[4096];
    for (;;) {
        pollfd fds[3];
        nfds_t n = 0;
        int outAt = -1, inAt = -1, endAt = -1;
        if (!exited && ended.Fd >= 0) {
            endAt = static_cast<int>(n);
            fds[n++] = {ended.Fd, POLLIN, 0};
        }
        if (out.Fd[0] >= 0) {
            outAt = static_cast<int>(n);
            fds[n++] = {out.Fd[0], POLLIN, 0};
        }
        if (in.Fd[1] >= 0) {
            inAt = static_cast<int>(n);
            fds[n++] = {in.Fd[1], POLLOUT, 0};
        }
        if (::poll(n > 0 ? fds : nullptr, n, 20) < 0)
            for (pollfd& fd : fds)
                fd.revents = 0;
        if (outAt >= 0 && (fds[outAt].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(out.Fd[0], buffer, sizeof buffer);
            if (got > 0)
                lines.Add(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                out.Close(0);
        }
        if (inAt >= 0 && (fds[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(in.Fd[1], aRun.Stdin.data() + written, aRun.Stdin.size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            else if (put < 0 && errno == EPIPE)
                noSigPipe.Raised();
            // A program that does not read its input closed it: that is its business.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == aRun.Stdin.size())
                in.Close(1);
        }
        if (!exited && (ended.Fd >= 0 ? endAt >= 0 && (fds[endAt].revents & POLLIN) : Ended(pid))) {
            // What it left behind in its group goes with it.
            KillGroup(pid);
            exited = true;
            drainUntil = TClock::now() + std::chrono::milliseconds(200);
        }
        if (exited) {
            if (out.Fd[0] < 0 || TClock::now() >= drainUntil)
                break;
            continue;
        }
        const bool late = TClock::now() >= deadline;
        const bool broken = aRun.Broken && aRun.Broken();
        if (late || broken) {
            result.TimedOut = late && !broken;
            result.Broken = broken;
            KillGroup(pid);
            exited = true;
            break;
        }
    }
    lines.End();
    result.OutputNotPassed = lines.Dropped();
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.Signal = WTERMSIG(status);
    return result;
}

}  // namespace sorvik::daemon
