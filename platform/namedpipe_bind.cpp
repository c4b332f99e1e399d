#include "platform/namedpipe.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/langtext.h"
#include "platform/errors.h"
#include "platform/namedpipe_socket.h"
#include "platform/svcroot.h"

using namespace namedpipe_socket;

namespace {

// True when a server accepts connections on the socket file at `path`.
bool SocketIsServed(const std::string& path) {
    Fd probe(NewSeqPacketSocket());
    sockaddr_un addr = SocketAddress(path);
    if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

std::string TemporarySocketPath() {
    static std::atomic<unsigned> counter{0};
    return PipeDir() + "/.new-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The socket file path of pipe `name`, in a pipe directory that exists (made 0755 when it is
// missing).
std::string PreparePipePath(const std::string& name) {
    ValidatePipeName(name);
    const std::string path = PipeSocketPath(name);
    SocketAddress(path); // checks the length before anything is created
    const std::string dir = PipeDir();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            ThrowErrno(ec.value());
        ::chmod(dir.c_str(), 0755);
    }
    return path;
}

// Whether a socket file stands at `path`; anything else there fails with EEXIST.
bool SocketFileExists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISSOCK(st.st_mode))
        ThrowErrno(EEXIST);
    return true;
}

// More temporary names tried than services could hold pipe names (16 each).
constexpr int TemporaryNameAttempts = 1024;

// Binds `listener` under a temporary name in the pipe directory and returns that name. A
// service chooses its pipe names, and one may look like a temporary name (the pid and the
// counter are easy to guess): a name where a socket stands already is passed over.
std::string BindTemporaryName(int listener) {
    for (int attempt = 1;; ++attempt) {
        std::string temporary = TemporarySocketPath();
        sockaddr_un addr = SocketAddress(temporary);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return temporary;
        if (errno != EADDRINUSE || attempt == TemporaryNameAttempts)
            ThrowErrno(errno);
    }
}

// A listening socket bound under a temporary name, given its mode and renamed to `path`, so
// no client ever reaches it with looser rights. The rename replaces whatever socket file
// stood at `path`: whoever still holds the listener of that file can no longer be reached.
int BindUnderTemporaryName(const std::string& path, mode_t mode) {
    Fd listener(NewSeqPacketSocket());
    const std::string temporary = BindTemporaryName(listener.Get());
    // The file is created under the process umask and gets its real mode before it carries
    // the pipe's name.
    if (::chmod(temporary.c_str(), mode) != 0 || ::listen(listener.Get(), SOMAXCONN) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        ThrowErrno(code);
    }
    return listener.Release();
}

} // namespace

bool IsValidPipeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string PipeNameFromPath(const std::string& pipePath) {
    // "\\" server "\" "pipe" "\" name
    if (pipePath.size() < 2 || pipePath[0] != '\\' || pipePath[1] != '\\')
        ThrowErrno(EINVAL);
    size_t serverEnd = pipePath.find('\\', 2);
    if (serverEnd == std::string::npos || serverEnd == 2)
        ThrowErrno(EINVAL);
    std::string server = pipePath.substr(2, serverEnd - 2);
    size_t kindEnd = pipePath.find('\\', serverEnd + 1);
    if (kindEnd == std::string::npos)
        ThrowErrno(EINVAL);
    std::string kind = pipePath.substr(serverEnd + 1, kindEnd - serverEnd - 1);
    if (kind.size() != 4 || ::strncasecmp(kind.c_str(), "pipe", 4) != 0)
        ThrowErrno(EINVAL);
    if (server != ".")
        throw EOSError(ERROR_BAD_NETPATH, langtext::PipeRemoteNotReachable);
    std::string name = pipePath.substr(kindEnd + 1);
    ValidatePipeName(name);
    return name;
}

int BindPipeListener(const std::string& name, mode_t mode) {
    const std::string path = PreparePipePath(name);
    // A socket file that nobody serves was left by a crashed run: the rename replaces it.
    if (SocketFileExists(path) && SocketIsServed(path))
        ThrowErrno(EADDRINUSE);
    return BindUnderTemporaryName(path, mode);
}

int ReplacePipeListener(const std::string& name, mode_t mode) {
    const std::string path = PreparePipePath(name);
    SocketFileExists(path);
    return BindUnderTemporaryName(path, mode);
}

void ClearPipeDirectory() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(PipeDir().c_str()), ::closedir);
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
}
