/*
 * Builds random file trees for benchmarks and times work against them: directory walks, child
 * processes and the transfer service run in this process. MakeTree returns a Tree whose dataDirs
 * are what PrimeStatusFiles and RemoveStatusFiles act on. FloorWalk must be built after the status
 * files exist, since it keeps their texts and each Run writes them back. RunMeasured starts this
 * same program with LauncherSwitch so that RunLauncher, in that child, waits for the real target
 * and prints its exit status and peak memory as one report line. RunInService saves a
 * configuration, runs the service and calls a body inside it.
 */
#include "bench/kvsvc_bench_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/langtext.h"
#include "platform/svcmgr/svcmgr_types.h"
#include "platform/uniquefd.h"
#include "service/framework/dirdesc.h"
#include "service/kvsrv.h"
#include "tests/support/manager_end.h"

// Handed to posix_spawnp so that children get this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace kvbench {

namespace {

// The message takes errno at the moment of the call, so call this before anything else can change
// errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void MakeDir(const std::string& path) {
    // An existing entry of that name counts as success, so a second run over the same root goes
    // on.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Fail("mkdir " + path);
}

void WriteFile(const std::string& path, const char* data, size_t size) {
    TUniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        Fail("create " + path);
    // Loops because write may take fewer bytes than asked; a write of zero or less throws.
    while (size > 0) {
        ssize_t written = write(fd.Get(), data, size);
        if (written <= 0)
            Fail("write " + path);
        data += written;
        size -= static_cast<size_t>(written);
    }
}

std::string Numbered(const char* format, int number) {
    char text[64];
    // Text longer than 63 characters is cut off.
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// Name of the file number `index` of a directory with extension `ext`.
std::string DataFileName(const std::string& ext, int index) {
    // For "arg", index 0 gives shopinfo.arg, 1 gives x.arg and 3 gives x002.arg; for other
    // extensions, index 7 with "dat" gives d0007.dat.
    if (ext == "arg") {
        if (index == 0)
            return "shopinfo.arg";
        if (index == 1)
            return "x.arg";
        return Numbered("x%03d.arg", index - 1);
    }
    return Numbered("d%04d.", index) + ext;
}

} // namespace

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. For {3, 1, 4, 2} the sorted middle
// pair 2 and 3 gives 2.5; an empty vector gives 0.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Tree MakeTree(const std::string& root, const TreeLayout& layout, uint32_t seed) {
    std::mt19937 generator(seed);
    // Each file is a window of the one noise buffer. The offset and size are each at most maxSize,
    // so a window ends by byte 2 * maxSize and stays inside the 2 * maxSize + 1 bytes. The same
    // seed and layout give the same bytes.
    std::vector<char> noise(layout.maxSize * 2 + 1);
    for (char& byte : noise)
        byte = static_cast<char>(generator() & 0xff);
    // uniform_int_distribution needs minSize <= maxSize.
    std::uniform_int_distribution<size_t> sizes(layout.minSize, layout.maxSize);
    std::uniform_int_distribution<size_t> offsets(0, layout.maxSize);

    Tree tree;
    MakeDir(root);
    // Paths take the form root/exportNN/SHOPnnn/sub; the first tracked directory is export01 and
    // shop 0 is SHOP001.
    for (int t = 1; t <= layout.trackedDirs; ++t) {
        const std::string tracked = root + Numbered("/export%02d", t);
        MakeDir(tracked);
        tree.trackedDirs.push_back(tracked);
        for (int s = 0; s < layout.shops; ++s) {
            const std::string shop = tracked + Numbered("/SHOP%03d", s + 1);
            MakeDir(shop);
            for (const DirLayout& dir : layout.shopDirs(s)) {
                // An empty sub puts the files straight into the shop directory.
                const std::string path = dir.sub.empty() ? shop : shop + "/" + dir.sub;
                MakeDir(path);
                tree.dataDirs.emplace_back(path, dir.ext);
                for (int f = 0; f < dir.files; ++f) {
                    const std::string file = path + "/" + DataFileName(dir.ext, f);
                    const size_t size = sizes(generator);
                    WriteFile(file, noise.data() + offsets(generator), size);
                    tree.files.push_back(file);
                    tree.bytes += static_cast<int64_t>(size);
                }
            }
        }
    }
    return tree;
}

void PrimeStatusFiles(const Tree& tree, const std::string& statusName) {
    for (const auto& [dir, ext] : tree.dataDirs) {
        TDirectoryList list(dir, ext, dir + ";" + ext, 0, statusName);
        // The callback returns true for every file; Save then leaves a status file named
        // statusName in each data directory.
        list.ProcessFiles(true, [](const std::string&, const std::string&, bool&) { return true; });
        list.Save();
    }
}

void RemoveStatusFiles(const Tree& tree, const std::string& statusName) {
    // Errors from unlink are ignored, so directories that have no status file are fine.
    for (const auto& entry : tree.dataDirs)
        unlink((entry.first + "/" + statusName).c_str());
}

// ---- floor ----

FloorWalk::FloorWalk(std::vector<std::string> roots, std::string statusName)
    : roots_(std::move(roots)), statusName_(std::move(statusName)) {
    // Keeps the text of every status file found under the roots, keyed by its directory.
    for (const std::string& root : roots_) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file() && entry.path().filename() == statusName_) {
                std::FILE* in = std::fopen(entry.path().c_str(), "rb");
                if (!in)
                    Fail("open " + entry.path().string());
                std::string text;
                char buffer[4096];
                while (size_t got = std::fread(buffer, 1, sizeof buffer, in))
                    text.append(buffer, got);
                std::fclose(in);
                contents_.emplace_back(entry.path().parent_path().string(), std::move(text));
            }
        }
    }
    // Pairs sort by directory path first; Walk's lower_bound depends on this order.
    std::sort(contents_.begin(), contents_.end());
}

// Both counters are reset here, so they hold the totals of this run only.
double FloorWalk::Run(bool durable, int64_t& entries, int64_t& rewrites) {
    entries = rewrites = 0;
    const auto start = Clock::now();
    for (const std::string& root : roots_)
        Walk(root, durable, entries, rewrites);
    return SecondsSince(start);
}

// Depth first: each directory is listed and its status file rewritten before any of its
// subdirectories are entered.
void FloorWalk::Walk(const std::string& dir, bool durable, int64_t& entries, int64_t& rewrites) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), &closedir);
    if (!handle)
        Fail("opendir " + dir);
    std::vector<std::string> subDirs;
    bool hasStatus = false;
    while (dirent* entry = readdir(handle.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st;
        // Symbolic links are not followed, so a link to a directory counts as an entry but is not
        // walked into.
        if (fstatat(dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("stat " + dir + "/" + entry->d_name);
        ++entries;
        if (S_ISDIR(st.st_mode))
            subDirs.push_back(dir + "/" + entry->d_name);
        else if (statusName_ == entry->d_name)
            hasStatus = true;
    }
    // The handle is closed before recursing, so open directory handles do not pile up with depth.
    handle.reset();
    if (hasStatus) {
        // Searching for (dir, "") finds the first kept pair for dir, if there is one.
        auto found = std::lower_bound(contents_.begin(), contents_.end(),
                                      std::make_pair(dir, std::string()));
        // A status file that was not there when the object was built throws.
        if (found == contents_.end() || found->first != dir)
            throw std::runtime_error("no status text kept for " + dir);
        const std::string target = dir + "/" + statusName_;
        // The temporary file sits in the same directory, so rename swaps it in as one step.
        const std::string temp = dir + "/." + statusName_ + ".tmp";
        {
            // O_EXCL makes a temporary file left over from an earlier run fail the create.
            TUniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (!fd)
                Fail("create " + temp);
            const std::string& text = found->second;
            // A single write; any short write counts as a failure.
            if (write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                Fail("write " + temp);
            if (durable && fsync(fd.Get()) != 0)
                Fail("fsync " + temp);
        }
        if (rename(temp.c_str(), target.c_str()) != 0)
            Fail("rename " + temp);
        // With durable set, the directory is synced too, so the rename itself reaches disk.
        if (durable) {
            TUniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dirFd || fsync(dirFd.Get()) != 0)
                Fail("fsync " + dir);
        }
        ++rewrites;
    }
    for (const std::string& sub : subDirs)
        Walk(sub, durable, entries, rewrites);
}

// ---- processes ----

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& errorLog,
                         bool captureOutput) {
    // The pointers point into the caller's strings, which outlive the spawn. The list ends with
    // nullptr.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    // Without capture no pipe is made and both ends stay -1. Close-on-exec keeps the ends out of
    // the child; dup2 gives it a plain fd 1.
    if (captureOutput && pipe2(out, O_CLOEXEC) != 0)
        Fail("pipe");
    TUniqueFd readEnd(out[0]), writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captureOutput)
        posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error is appended to errorLog, which is created if missing.
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    ProcessResult result;
    const auto start = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so it is copied to errno for
    // Fail.
    if (rc != 0) {
        errno = rc;
        Fail("cannot start " + argv[0]);
    }
    // The parent's write end must be closed, or read never sees end of file while this process
    // still holds it.
    writeEnd.Reset();
    if (captureOutput) {
        char buffer[4096];
        // Reads until end of file and retries on EINTR. Any other error stops reading but the
        // child is still waited for.
        for (ssize_t got; (got = read(readEnd.Get(), buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            result.output.append(buffer, static_cast<size_t>(got));
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = SecondsSince(start);
    result.maxRssKiB = usage.ru_maxrss;
    // A death by signal maps to 128 plus the signal, e.g. 9 gives 137. seconds also covers reading
    // the output.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

// RunMeasured's sscanf format must begin with this same prefix.
constexpr const char* LauncherLine = "launcher: exit ";

} // namespace

ProcessResult RunMeasured(const std::vector<std::string>& argv, const std::string& errorLog,
                          bool captureOutput) {
    std::vector<std::string> launched = {fs::read_symlink("/proc/self/exe").string(),
                                         LauncherSwitch};
    launched.insert(launched.end(), argv.begin(), argv.end());
    // Output is always captured, because the launcher's report arrives on standard output.
    ProcessResult result = RunProcess(launched, errorLog, true);
    // rfind takes the last report, so earlier output from the target that contains the same text
    // does not mislead.
    const size_t line = result.output.rfind(LauncherLine);
    int status = 0;
    long peak = 0;
    if (line == std::string::npos || std::sscanf(result.output.c_str() + line,
                                                 "launcher: exit %d peak %ld", &status, &peak) != 2)
        throw std::runtime_error("no report from the launcher of " + argv[0]);
    // With output "ok\nlauncher: exit 0 peak 5120\n" the status is 0, the peak is 5120 and "ok\n"
    // stays. The outer seconds are kept, launcher start-up included.
    result.output.resize(line);
    if (!captureOutput)
        result.output.clear();
    result.status = status;
    result.maxRssKiB = peak;
    return result;
}

int RunLauncher(char** argv) {
    pid_t pid = -1;
    // The target inherits the launcher's standard streams, so its output comes before the report
    // line.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // A program that cannot be started is reported as exit 127 with peak 0.
        std::printf("%s%d peak 0\n", LauncherLine, 127);
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%s%d peak %ld\n", LauncherLine, exitStatus, usage.ru_maxrss);
    return exitStatus;
}

// ---- files ----

int64_t CountFiles(const std::string& dir, int64_t* bytes) {
    int64_t count = 0, total = 0;
    std::error_code ec;
    // The error_code form ends the walk quietly at the first error; a missing directory counts 0
    // files.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) {
            ++count;
            total += static_cast<int64_t>(it->file_size());
        }
    }
    // bytes may be null when only the count is wanted.
    if (bytes)
        *bytes = total;
    return count;
}

void SetAside(const std::string& dir, const std::string& keep) {
    // The serial rises with each call in this process, from 1 up, so each call moves into a fresh
    // keep/N and the emptied dir stays in place.
    static int serial = 0;
    const fs::path target = fs::path(keep) / std::to_string(++serial);
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(dir))
        fs::rename(entry.path(), target / entry.path().filename());
}

uint64_t FreeBytes(const std::string& path) {
    struct statvfs info;
    if (statvfs(path.c_str(), &info) != 0)
        Fail("statvfs " + path);
    // Blocks free to unprivileged users times the fragment size: for example, 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// ---- the service in-process ----

void RunInService(const std::string& programDir, const TTransportConfig& config,
                  const std::function<void(TKelvardSvc&)>& body) {
    config.SaveToFile(programDir + "/" + langtext::KvIniFileName);
    TKelvardSvc service;
    service.ProgramDirectory = programDir;
    bool ran = false;
    std::exception_ptr failure;
    // Runs on the service's thread. The locals it captures outlive it, because this function waits
    // below for the service to finish.
    service.OnExecute = [&](TService*) {
        ran = true;
        try {
            body(service);
        } catch (...) {
            // The exception is kept and rethrown on the caller's thread after the service has
            // stopped.
            failure = std::current_exception();
        }
        // A stop is posted even after a failure, so the manager's loop below ends either way.
        service.ServiceThread()->PostRequest(SERVICE_CONTROL_STOP);
    };
    {
        // The manager's end binds the service's pipes, without which it does not start.
        ManagerEnd manager(service);
        // Polls until the manager reports that the service has finished.
        while (!manager.Finished(1000)) {
        }
    }
    // ran stays false when the body was never called, and the service's log holds the reason.
    if (!ran)
        throw std::runtime_error("the service did not start; see " + programDir + "/" +
                                 langtext::KvLogFileName);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kvbench
