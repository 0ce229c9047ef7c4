#include "main/start_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "main/agent_constants.h"
#include "main/status_line.h"
#include "platform/open_retrying.h"

extern char** environ;

namespace agent {

namespace {

int open_null_for_writing() { return open_retrying("/dev/null", O_WRONLY | O_CLOEXEC); }

// Owns the spawn objects so that they are destroyed on every path.
struct spawn_settings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool have_actions = false;
    bool have_attributes = false;
    ~spawn_settings() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attributes) posix_spawnattr_destroy(&attributes);
    }
};

// The posix_spawn family returns an error number instead of setting errno.
int spawn_shell(int out_fd, int err_fd) {
    spawn_settings settings;
    int error = posix_spawn_file_actions_init(&settings.actions);
    if (error != 0) return error;
    settings.have_actions = true;
    error = posix_spawnattr_init(&settings.attributes);
    if (error != 0) return error;
    settings.have_attributes = true;

    // Descriptor 0 is left alone: the shell inherits the agent's.
    if ((error = posix_spawn_file_actions_adddup2(&settings.actions, out_fd, STDOUT_FILENO)) ||
        (error = posix_spawn_file_actions_adddup2(&settings.actions, err_fd, STDERR_FILENO)))
        return error;

    // The agent ignores SIGPIPE and an ignored signal survives exec, so it is
    // reset explicitly; the mask the agent was started with is not passed on.
    sigset_t empty_mask, reset_to_default;
    sigemptyset(&empty_mask);
    sigemptyset(&reset_to_default);
    sigaddset(&reset_to_default, SIGPIPE);
    if ((error = posix_spawnattr_setsigmask(&settings.attributes, &empty_mask)) ||
        (error = posix_spawnattr_setsigdefault(&settings.attributes, &reset_to_default)) ||
        (error = posix_spawnattr_setflags(&settings.attributes,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
        return error;

    std::string program(launch_program), flag(launch_shell_flag), command(launch_command);
    char* const argv[] = {program.data(), flag.data(), command.data(), nullptr};
    pid_t shell;
    // glibc's posix_spawnp returns only once the child has executed bash or
    // failed to, and collects a child that failed, so nothing is left behind.
    return posix_spawnp(&shell, program.c_str(), &settings.actions, &settings.attributes, argv,
                        environ);
}

}  // namespace

int launch_player() {
    int out_fd = open_null_for_writing();
    if (out_fd < 0) return errno;
    int err_fd = open_null_for_writing();
    if (err_fd < 0) {
        int error = errno;
        close(out_fd);
        return error;
    }
    int error = spawn_shell(out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    return error;
}

void start_process() {
    write_status_line(line_start_process);
    // The outcome is not reported: the next check sees whether the player
    // came up, and launches again if not.
    (void)launch_player();
}

void reap_finished_children() {
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return;  // 0: children left but none ended; -1/ECHILD: no children
    }
}

}  // namespace agent
