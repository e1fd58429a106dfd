/*
 * Forks a child that either executes a program or runs a function, and collects its exit status
 * once. alive(), stop() and the destructor all go through reap(), which stores the status and sets
 * child to -1, so that a pid already collected is not signalled again.
 */
#include "bench/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

void ChildProcess::dieWithParent(pid_t parent) {
    // The setting lasts through execv, so it also covers the program that the child turns into.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request took effect.
    if (getppid() != parent) _exit(1);
}

ChildProcess::ChildProcess(const Launch& launch) {
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC closes both ends at execv; the copy that dup2 makes on descriptor 1 does not carry
    // the flag and stays open.
    if (launch.capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dieWithParent(parent);
        // Joined after the fork, so the bench itself stays in its own namespace. Status 126 tells
        // a failure here from 127, a program that could not be executed.
        if (!launch.ns_path.empty()) {
            const int target = open(launch.ns_path.c_str(), O_RDONLY);
            if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(126);
            close(target);
        }
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        const int out = open(launch.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // After the redirection to output_path, so that the pipe replaces standard output alone
        // and standard error still goes to the file.
        if (launch.capture_output) dup2(pipe_fds[1], 1);
        for (const std::string& setting : launch.environment) {
            const size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        std::vector<std::string> words = launch.argv;
        // The pointers lead into words, which therefore has to live until execv.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (launch.capture_output) {
        // While the parent kept this write end, a reader of output() would see no end of file
        // after the child's exit.
        close(pipe_fds[1]);
        output_fd = pipe_fds[0];
    }
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dieWithParent(parent);
        // The bench's own handlers only raise a flag that nothing here looks at: a forked body
        // ends on the signals that stop() sends, as a program started with exec does.
        for (int signal_number : {SIGINT, SIGTERM, SIGALRM}) signal(signal_number, SIG_DFL);
        // _exit leaves out the exit handlers and the flushing of stdio buffers that the fork
        // copied from the bench.
        _exit(body());
    }
}

ChildProcess::~ChildProcess() {
    stop(SIGTERM, 3000);
    if (output_fd >= 0) close(output_fd);
}

bool ChildProcess::reap(bool wait_for_it) {
    if (child <= 0) return true;
    int raw = 0;
    const pid_t done = waitpid(child, &raw, wait_for_it ? 0 : WNOHANG);
    if (done != child) return false;
    // An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    child = -1;
    return true;
}

bool ChildProcess::alive() {
    return !reap(false);
}

int ChildProcess::stop(int signal_number, int timeout_ms) {
    if (child <= 0) return status;
    kill(child, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            reap(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}
