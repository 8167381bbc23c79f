// What a test changes about its process, undone or kept apart: an
// environment variable set for a scope, and a body run as another user.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace sorvik::testing {

// Sets an environment variable (or removes it: nullopt) for its lifetime.
class TEnvVar {
public:
    TEnvVar(const char* aName, const std::optional<std::string>& aValue) : FName(aName)
    {
        if (const char* old = ::getenv(aName))
            FOld = old;
        Set(aValue);
    }
    ~TEnvVar() { Set(FOld); }
    TEnvVar(const TEnvVar&) = delete;
    TEnvVar& operator=(const TEnvVar&) = delete;
    void Set(const std::optional<std::string>& aValue)
    {
        if (aValue)
            ::setenv(FName, aValue->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

// Runs aBody in a child process, as the unprivileged user "nobody" when the
// test runs as root (whom file permissions do not stop). Returns the text of
// what the body raised, empty when it succeeded. The child shares nothing
// with the parent after the fork: open connections must not be used there.
inline std::string RunUnprivileged(const std::function<void()>& aBody)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string error;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            error = "cannot become nobody";
        if (error.empty()) {
            try {
                aBody();
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        (void)!::write(pipeFds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status))
        return "the child ended abnormally";
    return error;
}

}  // namespace sorvik::testing
