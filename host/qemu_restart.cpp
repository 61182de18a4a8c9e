/*
 * Decides whether the program must start over under qemu-i386 and, if so, replaces this process
 * with it. Checks run in order: images already work here, native mode was requested, or this is
 * already a restarted process; each returns a reason without starting anything. Otherwise the
 * arguments and the executable path are read from /proc, and the environment is marked and
 * adjusted. Armed timers are stopped, then execvp runs. If exec returns, the environment is put
 * back and the error is reported.
 */
#include "host/qemu_restart.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/image_run.h"
#include "host/sanitizer.h"

namespace host {

namespace {

constexpr const char* kRestartedVariable = "PEI_I386_RESTARTED";

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

// This process's arguments as the kernel holds them (argv[0] included).
std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t at = 0;
    while (at < all.size()) {
        // Arguments are separated by NULs; the trailing NUL moves at to the string's size, so no
        // empty last argument is added.
        const size_t end = all.find('\0', at);
        const size_t stop = end == std::string::npos ? all.size() : end;
        args.push_back(all.substr(at, stop - at));
        at = stop + 1;
    }
    return args;
}

std::string OwnExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not add a terminator, so the length it returns builds the string; a failure
    // gives an empty path.
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

} // namespace

std::string StartAgainUnderQemu() {
    if (ImageRunsWorkHere()) {
        return "";
    }
    if (EnvIs("PEI_I386_MODE", "native")) {
        return "PEI_I386_MODE=native keeps the program native; run it through qemu-i386, as "
               "scripts/run-i386 does with PEI_I386_MODE=qemu";
    }
    if (std::getenv(kRestartedVariable) != nullptr) {
        // This process is itself a restart, so it does not restart again and loop.
        return "even after starting again under qemu-i386";
    }
    const std::vector<std::string> args = OwnArguments();
    const std::string exe = OwnExecutable();
    if (args.empty() || exe.empty()) {
        return "and the program cannot read its own arguments to start again under qemu-i386";
    }
    // -0 passes the original argv[0] on, while EXE is the real path qemu-i386 loads.
    std::vector<std::string> command = {"qemu-i386", "-L", "/", "-0", args[0], exe};
    command.insert(command.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& a : command) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    setenv(kRestartedVariable, "1", 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan != nullptr ? asan : "";
    // The setting is appended with a ':' separator and only when the user did not mention
    // detect_leaks already.
    if (kAddressSanitizer && asan_before.find("detect_leaks") == std::string::npos) {
        setenv("ASAN_OPTIONS",
               (asan_before.empty() ? "" : asan_before + ":").append("detect_leaks=0").c_str(), 1);
    }
    // Interval timers outlive exec; one armed here (libFuzzer's timeout)
    // would end the new start before it sets its own handler.
    const itimerval off = {};
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        setitimer(which, &off, nullptr);
    }
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole argv[0] is used.
    const std::string name = args[0].substr(args[0].rfind('/') + 1);
    std::fprintf(stderr,
                 "%s: image runs cannot work in a native i386 process here; starting again under "
                 "qemu-i386\n",
                 name.c_str());
    execvp(argv[0], argv.data());

    // execvp returns only on failure. errno is saved before unsetenv and setenv can change it.
    const int err = errno;
    unsetenv(kRestartedVariable);
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    return std::string("qemu-i386 cannot be started: ") + std::strerror(err) +
           " (scripts/setup.sh installs it)";
}

} // namespace host
