#include "engine/child_reaper.h"

#include <QProcess>

#include <mutex>
#include <set>

#ifdef Q_OS_WIN
#include <map>
#include <memory>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#endif

namespace zorvell {

#ifdef Q_OS_WIN

// Windows has no process groups. Each child gets a job object of its own, created with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: the processes a child starts (yt-dlp's ffmpeg) join its
// job, TerminateJobObject ends the whole tree, and when this program ends in any way the
// system closes the job handles and so ends every child. A child starts suspended and runs
// only once it is inside its job, so nothing it starts can escape.

namespace {

HANDLE new_kill_on_close_job()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

class Jobs
{
public:
    void add_job(qint64 pid, HANDLE job)
    {
        std::lock_guard lock(mutex_);
        if (const auto old = jobs_.find(pid); old != jobs_.end())
            CloseHandle(old->second); // the id of a child that ended without unregistering
        jobs_[pid] = job;
    }

    void register_group(qint64 pid)
    {
        std::lock_guard lock(mutex_);
        registered_.insert(pid);
    }

    // Closing the handle also ends whatever the child left behind.
    void unregister_group(qint64 pid)
    {
        std::lock_guard lock(mutex_);
        registered_.erase(pid);
        if (const auto found = jobs_.find(pid); found != jobs_.end()) {
            CloseHandle(found->second);
            jobs_.erase(found);
        }
    }

    QList<qint64> registered() const
    {
        std::lock_guard lock(mutex_);
        return QList<qint64>(registered_.begin(), registered_.end());
    }

    bool terminate(qint64 pid)
    {
        std::lock_guard lock(mutex_);
        const auto found = jobs_.find(pid);
        return found != jobs_.end() && TerminateJobObject(found->second, 1);
    }

    bool alive(qint64 pid) const
    {
        std::lock_guard lock(mutex_);
        const auto found = jobs_.find(pid);
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info {};
        return found != jobs_.end()
            && QueryInformationJobObject(
                found->second, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)
            && info.ActiveProcesses > 0;
    }

    void terminate_registered()
    {
        std::lock_guard lock(mutex_);
        for (qint64 pid : registered_)
            if (const auto found = jobs_.find(pid); found != jobs_.end())
                TerminateJobObject(found->second, 1);
    }

private:
    mutable std::mutex mutex_;
    std::map<qint64, HANDLE> jobs_;
    std::set<qint64> registered_;
};

Jobs &jobs()
{
    // Never destroyed: the handles must stay open until the process is gone.
    static Jobs *instance = new Jobs;
    return *instance;
}

} // namespace

void make_child_group_leader(QProcess &process)
{
    // QProcess keeps the PROCESS_INFORMATION it hands to CreateProcess until the child ends.
    auto info = std::make_shared<PROCESS_INFORMATION *>(nullptr);
    process.setCreateProcessArgumentsModifier([info](QProcess::CreateProcessArguments *args) {
        args->flags |= CREATE_SUSPENDED;
        *info = args->processInformation;
    });
    QObject::connect(
        &process, &QProcess::started, &process,
        [info] {
            const PROCESS_INFORMATION *child = *info;
            if (!child)
                return;
            if (HANDLE job = new_kill_on_close_job()) {
                if (AssignProcessToJobObject(job, child->hProcess))
                    jobs().add_job(child->dwProcessId, job);
                else
                    CloseHandle(job);
            }
            ResumeThread(child->hThread);
        },
        Qt::DirectConnection);
}

void register_child_group(qint64 pgid)
{
    if (pgid > 0)
        jobs().register_group(pgid);
}

void unregister_child_group(qint64 pgid)
{
    if (pgid > 0)
        jobs().unregister_group(pgid);
}

QList<qint64> registered_child_groups()
{
    return jobs().registered();
}

// Console programs get no close request they could answer, so the tree ends at once.
void terminate_child_group(QProcess &process, qint64 pgid, int)
{
    if (!jobs().terminate(pgid) && process.state() != QProcess::NotRunning)
        process.kill();
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(5000);
}

bool child_group_alive(qint64 pgid)
{
    return jobs().alive(pgid);
}

void kill_all_child_groups()
{
    jobs().terminate_registered();
}

#else

namespace {

// One message to the watchdog: a group that started (op 1) or ended (op 2).
struct Record
{
    qint32 op;
    qint32 pgid;
};
constexpr qint32 OP_ADD = 1;
constexpr qint32 OP_REMOVE = 2;

// The watchdog's table. Static storage, because the forked watchdog may not allocate.
constexpr int MAX_WATCHED = 4096;
pid_t watched[MAX_WATCHED];

void close_fds_except(int keep, long max_fd)
{
#ifdef SYS_close_range
    if (keep > 0 && syscall(SYS_close_range, 0U, static_cast<unsigned>(keep - 1), 0U) == 0
        && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0)
        return;
#endif
    for (long fd = 0; fd < max_fd; ++fd)
        if (fd != keep)
            close(static_cast<int>(fd));
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void watchdog_main(int fd, long max_fd)
{
    close_fds_except(fd, max_fd);

    // Leave the terminal's process group so a Ctrl+C meant for the program cannot end the
    // watchdog before it has done its job.
    setpgid(0, 0);
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int sig : { SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU })
        sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    char buffer[sizeof(Record) * 64];
    size_t have = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EOF: the program is gone, however it ended
        have += static_cast<size_t>(n);
        size_t used = 0;
        while (have - used >= sizeof(Record)) {
            Record record;
            memcpy(&record, buffer + used, sizeof record);
            used += sizeof record;
            if (record.op == OP_ADD) {
                for (pid_t &slot : watched)
                    if (slot == 0) {
                        slot = record.pgid;
                        break;
                    }
            } else if (record.op == OP_REMOVE) {
                for (pid_t &slot : watched)
                    if (slot == record.pgid) {
                        slot = 0;
                        break;
                    }
            }
        }
        memmove(buffer, buffer + used, have - used);
        have -= used;
    }
    for (pid_t pgid : watched)
        if (pgid > 0)
            kill(-pgid, SIGKILL);
    _exit(0);
}

class Reaper
{
public:
    void add(qint64 pgid)
    {
        std::lock_guard lock(mutex_);
        start_watchdog();
        groups_.insert(pgid);
        send(OP_ADD, pgid);
    }

    void remove(qint64 pgid)
    {
        std::lock_guard lock(mutex_);
        if (groups_.erase(pgid))
            send(OP_REMOVE, pgid);
    }

    QList<qint64> groups() const
    {
        std::lock_guard lock(mutex_);
        return QList<qint64>(groups_.begin(), groups_.end());
    }

    void kill_all()
    {
        std::lock_guard lock(mutex_);
        for (qint64 pgid : groups_)
            ::kill(-static_cast<pid_t>(pgid), SIGKILL);
    }

private:
    void start_watchdog()
    {
        if (started_)
            return;
        started_ = true;
        // A socket pair rather than a pipe: send() with MSG_NOSIGNAL cannot raise SIGPIPE in
        // the program should the watchdog ever be gone. Both ends close on exec, so no child
        // program keeps the watchdog waiting.
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        long max_fd = sysconf(_SC_OPEN_MAX);
        if (max_fd <= 0 || max_fd > 65536)
            max_fd = 65536;
        const pid_t pid = fork();
        if (pid == 0)
            watchdog_main(ends[0], max_fd);
        close(ends[0]);
        if (pid < 0) {
            close(ends[1]);
            return;
        }
        fd_ = ends[1];
    }

    void send(qint32 op, qint64 pgid)
    {
        if (fd_ < 0)
            return;
        const Record record { op, static_cast<qint32>(pgid) };
        const char *data = reinterpret_cast<const char *>(&record);
        size_t left = sizeof record;
        while (left > 0) {
            const ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            left -= static_cast<size_t>(n);
        }
    }

    mutable std::mutex mutex_;
    bool started_ = false;
    int fd_ = -1;
    std::set<qint64> groups_;
};

Reaper &reaper()
{
    // Never destroyed: its socket has to stay open until the process is gone, because the
    // watchdog ends the groups left over when it sees that socket close.
    static Reaper *instance = new Reaper;
    return *instance;
}

} // namespace

void make_child_group_leader(QProcess &process)
{
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef Q_OS_LINUX
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) // the program died before the line above took effect
            _exit(127);
#else
        Q_UNUSED(parent);
#endif
    });
}

void register_child_group(qint64 pgid)
{
    if (pgid > 0)
        reaper().add(pgid);
}

void unregister_child_group(qint64 pgid)
{
    if (pgid > 0)
        reaper().remove(pgid);
}

QList<qint64> registered_child_groups()
{
    return reaper().groups();
}

void terminate_child_group(QProcess &process, qint64 pgid, int grace_ms)
{
    if (pgid > 0) {
        ::kill(-static_cast<pid_t>(pgid), SIGTERM);
        if (process.state() != QProcess::NotRunning)
            process.waitForFinished(grace_ms);
        // Whatever ignored SIGTERM ends now. Process ids are handed out in sequence, so the
        // group id has not been taken by someone else within the grace period.
        ::kill(-static_cast<pid_t>(pgid), SIGKILL);
    }
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(5000);
}

bool child_group_alive(qint64 pgid)
{
    return pgid > 0 && ::kill(-static_cast<pid_t>(pgid), 0) == 0;
}

void kill_all_child_groups()
{
    reaper().kill_all();
}

#endif

} // namespace zorvell
