#include "platform/svcmgr/svcmgr_keptfiles.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/impersonate.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"

namespace {

constexpr const char* HolderFileName = "account";

[[noreturn]] void RaiseFor(const std::string& path, int code) {
    throw EOSError(code, path + ": " + SysErrorMessage(code));
}

std::string RandomTag() {
    unsigned char bytes[8] = {};
    if (getentropy(bytes, sizeof bytes) != 0)
        return std::to_string(getpid());
    std::string tag;
    for (unsigned char b : bytes)
        tag += "0123456789abcdef"[b >> 4], tag += "0123456789abcdef"[b & 15];
    return tag;
}

// A directory of root's (the manager's user's) only, not followed through a link; made
// (or made 0700) when `create`. An invalid descriptor when missing and not made.
TUniqueFd OpenRootsDirectory(int parentFd, const std::string& name, const std::string& path,
                             bool create) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    TUniqueFd fd(openat(parentFd, name.c_str(), flags));
    if (!fd && errno == ENOENT && create) {
        if (mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
            RaiseFor(path, errno);
        fd.Reset(openat(parentFd, name.c_str(), flags));
    }
    if (!fd) {
        if (errno == ENOENT)
            return fd;
        throw EOSError(EPERM, svcproto::Format(svctext::ErrAsideNotRootsOnly, path.c_str()));
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || st.st_uid != geteuid())
        throw EOSError(EPERM, svcproto::Format(svctext::ErrAsideNotRootsOnly, path.c_str()));
    if (create && (st.st_mode & 07777) != 0700 && fchmod(fd.Get(), 0700) != 0)
        RaiseFor(path, errno);
    return fd;
}

// An account's name as part of a file name: no '/', no control characters.
std::string NameInFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out.push_back(c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    return out.empty() || out == "." || out == ".." ? "unknown" : out;
}

} // namespace

std::vector<std::string> DirectoryEntries(int fd) {
    std::vector<std::string> names;
    // A descriptor of its own, with its own position: the DIR owns it once it is made.
    TUniqueFd listFd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(listFd ? fdopendir(listFd.Get()) : nullptr, closedir);
    if (!dir)
        return names;
    listFd.Release();
    while (const dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

namespace {

void CopyBytes(int from, int to, const std::string& path) {
    char buffer[65536];
    for (ssize_t got; (got = read(from, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || write(to, buffer, static_cast<size_t>(got)) != got)
            RaiseFor(path, errno ? errno : EIO);
    }
    if (fsync(to) != 0)
        RaiseFor(path, errno);
}

std::optional<TFilesHolder> ReadHolder(int asideFd) {
    TUniqueFd fd(openat(asideFd, HolderFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[1024];
    ssize_t got = read(fd.Get(), buffer, sizeof buffer);
    std::string text(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    size_t end = text.find('\n');
    TFilesHolder holder;
    holder.Name = text.substr(0, end);
    holder.Uid = end == std::string::npos
                     ? static_cast<uid_t>(-1)
                     : static_cast<uid_t>(std::strtoul(text.c_str() + end + 1, nullptr, 10));
    if (holder.Name.empty())
        holder.Name = UserNameOf(holder.Uid);
    return holder;
}

} // namespace

TKeptFiles::TKeptFiles(int dirFd, const std::string& dirPath)
    : dirFd_(dirFd), asidePath_(dirPath + "/" + AsideDirectoryName),
      asideFd_(OpenRootsDirectory(dirFd, AsideDirectoryName, asidePath_, true)) {}

void TKeptFiles::Lock() const {
    while (flock(asideFd_.Get(), LOCK_EX) != 0)
        if (errno != EINTR)
            RaiseFor(asidePath_, errno);
}

std::optional<TFilesHolder> TKeptFiles::Holder() const {
    return ReadHolder(asideFd_.Get());
}

void TKeptFiles::TakeBack(const std::vector<std::string>& names) const {
    if (std::optional<TFilesHolder> holder = Holder()) {
        for (const std::string& name : names)
            SetAside(name, holder->Name, holder->Uid);
        if (unlinkat(asideFd_.Get(), HolderFileName, 0) != 0)
            RaiseFor(asidePath_ + "/" + HolderFileName, errno);
    }
    PutRootFilesBack();
    // What another user put at a declared name without a hand-over (an account under an
    // older manager, which handed root's files over as they were) is not root's either.
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid())
            SetAside(name, UserNameOf(st.st_uid), st.st_uid);
    }
}

void TKeptFiles::HandOver(const std::vector<std::string>& names, const TFilesHolder& holder) const {
    const std::string rootPath = asidePath_ + "/" + RootFilesDirectoryName;
    TUniqueFd rootFd = OpenRootsDirectory(asideFd_.Get(), RootFilesDirectoryName, rootPath, true);
    for (const std::string& name : names)
        if (renameat(dirFd_, name.c_str(), rootFd.Get(), name.c_str()) != 0 && errno != ENOENT)
            RaiseFor(rootPath + "/" + name, errno);
    if (!names.empty())
        GiveConfiguration(names.front(), rootFd.Get(), holder);
    WriteHolder(holder);
}

// Moves what stands at `name` into the aside directory as NAME.ACCOUNT (an older one of that
// name is replaced); a regular file of the account's becomes root's, mode 0600. A link to
// someone else's file stays as it is, never followed nor changed.
void TKeptFiles::SetAside(const std::string& name, const std::string& holderName,
                          uid_t holderUid) const {
    std::string asideName = name + "." + NameInFileName(holderName);
    if (renameat(dirFd_, name.c_str(), asideFd_.Get(), asideName.c_str()) != 0) {
        if (errno == ENOENT)
            return;
        // A directory stands at one of the two names: keep both under a name of their own.
        asideName += "." + RandomTag();
        if (renameat(dirFd_, name.c_str(), asideFd_.Get(), asideName.c_str()) != 0)
            RaiseFor(asidePath_ + "/" + asideName, errno);
    }
    TUniqueFd fd(
        openat(asideFd_.Get(), asideName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == holderUid &&
        holderUid != geteuid()) {
        if (fchown(fd.Get(), geteuid(), getegid()) != 0 || fchmod(fd.Get(), 0600) != 0)
            RaiseFor(asidePath_ + "/" + asideName, errno);
    }
}

void TKeptFiles::PutRootFilesBack() const {
    const std::string rootPath = asidePath_ + "/" + RootFilesDirectoryName;
    TUniqueFd rootFd = OpenRootsDirectory(asideFd_.Get(), RootFilesDirectoryName, rootPath, false);
    if (!rootFd)
        return;
    for (const std::string& name : DirectoryEntries(rootFd.Get()))
        if (renameat(rootFd.Get(), name.c_str(), dirFd_, name.c_str()) != 0)
            RaiseFor(rootPath + "/" + name, errno);
    if (unlinkat(asideFd_.Get(), RootFilesDirectoryName, AT_REMOVEDIR) != 0)
        RaiseFor(rootPath, errno);
}

// The account's configuration: a new file of its own with the bytes of root's, which stays
// aside. None when root has none, or when the file has another name too: root's service
// writes its configuration as a new file of one name, and a second link (made where hard
// links to others' files are allowed, in a directory an older manager handed over as it was)
// may be any root file.
void TKeptFiles::GiveConfiguration(const std::string& name, int rootFilesFd,
                                   const TFilesHolder& holder) const {
    TUniqueFd from(
        openat(rootFilesFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!from || fstat(from.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    TUniqueFd to(
        openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to || fchown(to.Get(), holder.Uid, holder.Gid) != 0)
        RaiseFor(name, errno);
    CopyBytes(from.Get(), to.Get(), name);
}

void TKeptFiles::WriteHolder(const TFilesHolder& holder) const {
    const std::string temporary = std::string(HolderFileName) + ".tmp";
    TUniqueFd fd(openat(asideFd_.Get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = holder.Name + "\n" + std::to_string(holder.Uid) + "\n";
    if (!fd || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd.Get()) != 0 ||
        renameat(asideFd_.Get(), temporary.c_str(), asideFd_.Get(), HolderFileName) != 0)
        RaiseFor(asidePath_ + "/" + HolderFileName, errno ? errno : EIO);
}

std::optional<TFilesHolder> KeptFilesHolder(const std::string& dirPath) {
    try {
        TUniqueFd dirFd(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dirFd)
            return std::nullopt;
        TUniqueFd asideFd = OpenRootsDirectory(dirFd.Get(), AsideDirectoryName,
                                               dirPath + "/" + AsideDirectoryName, false);
        return asideFd ? ReadHolder(asideFd.Get()) : std::nullopt;
    } catch (const EOSError&) {
        return std::nullopt;
    }
}

std::string KeptRootConfigurationDate(const std::string& dirPath, const std::string& configName) {
    struct stat st {};
    const std::string path =
        dirPath + "/" + AsideDirectoryName + "/" + RootFilesDirectoryName + "/" + configName;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    tm local{};
    char text[32] = {};
    localtime_r(&st.st_mtime, &local);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}
