/*
 * Starts a program with posix_spawn and lets a test follow it through pipes. The waiting calls
 * share one private step, pump(), which polls both output pipes until a deadline and appends what
 * came to the public strings out and err. Both streams are read whichever one a caller waits for,
 * so the program does not block on a full pipe that nobody is watching. The text is only added to,
 * so a search also finds output that came before the call.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// One run of the korvanctl binary (or any program) with its standard output and error read
// through pipes as they come, and its standard input from /dev/null or, when asked, from the
// test; killed if it still runs when the object goes.
class CtlProcess {
  public:
    explicit CtlProcess(std::vector<std::string> arguments, std::string program = KORVANCTL_BINARY,
                        bool with_input = false) {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        // O_CLOEXEC keeps the raw pipe ends out of the child, which gets just the copies dup2
        // makes on 0, 1 and 2. A child that kept the write end of its own input would never see
        // that input end.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
            (with_input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
            throw std::runtime_error("pipe");
        }
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
        in_fd = in_pipe[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (with_input) {
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        // argv points into the strings of `arguments`, so that vector must not change between here
        // and the spawn.
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failure =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its copies of the write ends: while one is open, read() never
        // reports the end of the output and wait() would use up its whole time.
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (with_input) close(in_pipe[0]);
        if (failure != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }

    ~CtlProcess() {
        // A status other than -1 means wait() has already reaped the child; its pid may by then
        // belong to another process and must not be killed.
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        if (in_fd >= 0) close(in_fd);
    }
    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    // The exit status once the program has ended and closed its output, or -1 when it has not
    // within the time.
    int wait(int timeout_ms = 10000) {
        // One deadline covers both steps. The pipes are read to their end first, so out and err
        // are complete when a status comes back.
        const auto deadline = now() + std::chrono::milliseconds(timeout_ms);
        while ((out_fd >= 0 || err_fd >= 0) && now() < deadline) pump(deadline);
        while (status == -1 && now() < deadline) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                // A normal exit gives its own code; death by a signal gives 128 plus its number,
                // so SIGKILL (9) reads as 137.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else {
                // With no descriptors, poll is just a sleep of 10 ms between two looks at the
                // child.
                poll(nullptr, 0, 10);
            }
        }
        return status;
    }

    // Reads output until standard output holds `text`.
    bool waitForOutput(const std::string& text, int timeout_ms = 5000) {
        const auto deadline = now() + std::chrono::milliseconds(timeout_ms);
        while (out.find(text) == std::string::npos) {
            // Gives up early once both streams have ended, since no more text can come.
            if (now() >= deadline || (out_fd < 0 && err_fd < 0)) return false;
            pump(deadline);
        }
        return true;
    }

    // Reads output until standard error holds `text`.
    bool waitForError(const std::string& text, int timeout_ms = 5000) {
        const auto deadline = now() + std::chrono::milliseconds(timeout_ms);
        while (err.find(text) == std::string::npos) {
            if (now() >= deadline || (out_fd < 0 && err_fd < 0)) return false;
            pump(deadline);
        }
        return true;
    }

    // Writes a line to the program's standard input.
    bool input(const std::string& line) const {
        // False when the object was made without with_input, because in_fd is then -1, and also
        // when the pipe took just part of the line.
        const std::string text = line + "\n";
        return in_fd >= 0 &&
               write(in_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void signal(int number) const { kill(pid, number); }

    std::string out;
    std::string err;

  private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    void pump(std::chrono::steady_clock::time_point deadline) {
        // poll skips a negative descriptor and sets its revents to 0, so a stream that has ended
        // needs no case of its own.
        pollfd watched[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
        // The time left is held at 0 or more, because a negative timeout would make poll wait
        // without limit.
        if (poll(watched, 2, static_cast<int>(std::max<long>(left, 0))) <= 0) return;
        drain(watched[0], out_fd, out);
        drain(watched[1], err_fd, err);
    }

    static void drain(const pollfd& watched, int& fd, std::string& into) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
        // the read is what finds the end.
        if (fd < 0 || watched.revents == 0) return;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else {
            // End of output and a read error are treated alike; the -1 tells the waiting loops
            // that this stream is done.
            close(fd);
            fd = -1;
        }
    }

    pid_t pid = -1;
    int status = -1;
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;
};
