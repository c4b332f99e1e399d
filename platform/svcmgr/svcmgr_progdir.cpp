#include "platform/svcmgr/svcmgr_progdir.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/impersonate.h"
#include "platform/svcfiles.h"
#include "platform/svcmgr/svcmgr_keptfiles.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"
#include "platform/uniquefd.h"
#include "platform/versionres.h"

namespace {

// The kernel's form of an access ACL: a version, then entries of tag, permissions and id.
constexpr const char* AccessAclAttribute = "system.posix_acl_access";
constexpr uint32_t AclVersion = 2;
constexpr uint16_t TagUserObj = 0x01, TagUser = 0x02, TagGroupObj = 0x04, TagMask = 0x10,
                   TagOther = 0x20;
constexpr uint32_t NoId = 0xFFFFFFFF;

void AppendLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendEntry(std::string& acl, uint16_t tag, unsigned perm, uint32_t id) {
    AppendLe(acl, tag, 2);
    AppendLe(acl, perm & 7, 2);
    AppendLe(acl, id, 4);
}

// The group owner's permissions that an access ACL of `fd` keeps (the mode shows the mask
// instead); -1 when the directory has no ACL.
int AclGroupPermissions(int fd) {
    char buffer[1024];
    ssize_t size = fgetxattr(fd, AccessAclAttribute, buffer, sizeof buffer);
    if (size < 4)
        return -1;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        auto byte = [&](ssize_t i) {
            return static_cast<unsigned>(static_cast<uint8_t>(buffer[i]));
        };
        unsigned tag = byte(at) | byte(at + 1) << 8;
        if (tag == TagGroupObj)
            return static_cast<int>(byte(at + 2) & 7);
    }
    return -1;
}

// The account may create files in the directory; in a sticky directory it can rename or
// remove only its own.
void OpenDirectoryToAccount(int dirFd, const std::string& dir, uid_t uid) {
    struct stat st {};
    if (fstat(dirFd, &st) != 0)
        throw EOSError(errno, dir + ": " + SysErrorMessage(errno));
    int group = AclGroupPermissions(dirFd);
    unsigned groupPerm = group >= 0 ? static_cast<unsigned>(group) : (st.st_mode >> 3) & 7;
    std::string acl;
    AppendLe(acl, AclVersion, 4);
    AppendEntry(acl, TagUserObj, (st.st_mode >> 6) & 7, NoId);
    AppendEntry(acl, TagUser, 7, uid);
    AppendEntry(acl, TagGroupObj, groupPerm, NoId);
    AppendEntry(acl, TagMask, 7, NoId);
    AppendEntry(acl, TagOther, st.st_mode & 7, NoId);
    if (fchmod(dirFd, (st.st_mode & 07777) | S_ISVTX) != 0 ||
        fsetxattr(dirFd, AccessAclAttribute, acl.data(), acl.size(), 0) != 0)
        throw EOSError(errno, dir + ": " + SysErrorMessage(errno));
}

// Drops the account's ACL entry; the group owner keeps the permissions it had.
void CloseDirectoryToAccounts(int dirFd) {
    int group = AclGroupPermissions(dirFd);
    struct stat st {};
    if (group < 0 || fstat(dirFd, &st) != 0)
        return;
    // The mode first: with the ACL still there it sets the mask, which shuts the account out at
    // once, and the group never gets the mask's rights in between.
    fchmod(dirFd, (st.st_mode & ~static_cast<mode_t>(070)) | (static_cast<mode_t>(group) << 3));
    fremovexattr(dirFd, AccessAclAttribute);
}

// Directories whose programs root runs by name: never opened to an account.
bool IsSystemProgramDirectory(const std::string& dir) {
    for (const char* system : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin",
                               "/sbin", "/bin", "/usr/lib", "/usr/libexec", "/lib"})
        if (dir == system)
            return true;
    return false;
}

bool IsSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

namespace {

std::vector<std::string> DeclaredNames(const std::string& binaryPath, const char* sectionName) {
    std::vector<std::string> names;
    std::string section;
    if (!ReadElfSection(binaryPath, sectionName, section))
        return names;
    size_t start = 0;
    while (start < section.size()) {
        size_t end = section.find('\0', start);
        if (end == std::string::npos)
            end = section.size();
        std::string name = section.substr(start, end - start);
        if (IsSafeName(name))
            names.push_back(name);
        start = end + 1;
    }
    return names;
}

// Root takes the directory back: the account's ACL entry goes first, so that it creates
// nothing more there, then root's own files come back and the account's go aside.
void TakeDirectoryBack(int dirFd, const TKeptFiles& kept, const std::vector<std::string>& files) {
    CloseDirectoryToAccounts(dirFd);
    kept.TakeBack(files);
}

// Root runs the programs of the directory, and a program loads files from its own directory
// (Qt: qt.conf and plugins), which the account may write: no program may be there but the
// service's own and the manager. Only regular files with an execute bit count: a directory
// (the console's own) is not run from here.
void RefuseOtherPrograms(int dirFd, const std::string& dir, const std::string& program) {
    for (const std::string& name : DirectoryEntries(dirFd)) {
        struct stat st {};
        if (name == program || name == "svcmgr" ||
            fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            throw EOSError(EACCES, svcproto::Format(svctext::ErrOtherProgramInDirectory,
                                                    (dir + "/" + name).c_str()));
    }
}

// The account gets the directory: root's files go aside (from another account's hands first)
// and the account gets its copy of the configuration, then the ACL entry. An account that has
// the files already keeps them. A hand-over that fails leaves root's files in place.
void HandDirectoryOver(int dirFd, const std::string& dir, const TKeptFiles& kept,
                       const std::string& program, const std::vector<std::string>& files,
                       const TFilesHolder& holder) {
    RefuseOtherPrograms(dirFd, dir, program);
    std::optional<TFilesHolder> current = kept.Holder();
    const bool handing = !current || current->Uid != holder.Uid;
    try {
        if (handing) {
            TakeDirectoryBack(dirFd, kept, files);
            kept.HandOver(files, holder);
        }
        OpenDirectoryToAccount(dirFd, dir, holder.Uid);
    } catch (const EOSError&) {
        if (handing)
            TakeDirectoryBack(dirFd, kept, files);
        throw;
    }
}

} // namespace

std::vector<std::string> DeclaredServiceFiles(const std::string& binaryPath) {
    return DeclaredNames(binaryPath, ServiceFilesSection);
}

std::vector<std::string> DeclaredServicePipes(const std::string& binaryPath) {
    return DeclaredNames(binaryPath, ServicePipesSection);
}

bool PrepareProgramDirectory(const std::string& binaryPath, uid_t uid, gid_t gid, std::string& why,
                             const std::function<bool()>& stillWanted) {
    size_t slash = binaryPath.rfind('/');
    std::string dir = slash == 0 ? "/" : binaryPath.substr(0, slash);
    TUniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dirFd || fstat(dirFd.Get(), &st) != 0) {
        // Root has nothing to take back where there is no directory; the start then says
        // that the program is missing.
        why = dir + ": " + SysErrorMessage(errno);
        return uid == geteuid();
    }
    // Only a program that declares the files it writes gets its directory prepared, and
    // only a directory of its own: not one that others own or may write, nor one of the
    // system's program directories.
    std::vector<std::string> files = DeclaredServiceFiles(binaryPath);
    if (files.empty() || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH) ||
        dir == "/" || IsSystemProgramDirectory(dir))
        return true;
    try {
        const TKeptFiles kept(dirFd.Get(), dir);
        kept.Lock();
        if (stillWanted && !stillWanted()) {
            why = svctext::ErrLaunchNoLongerWanted;
            return false;
        }
        if (uid == geteuid())
            TakeDirectoryBack(dirFd.Get(), kept, files);
        else
            HandDirectoryOver(dirFd.Get(), dir, kept, binaryPath.substr(slash + 1), files,
                              TFilesHolder{UserNameOf(uid), uid, gid});
        return true;
    } catch (const EOSError& e) {
        why = e.what();
        return false;
    }
}

std::string DescribeTakeBack(const std::string& binaryPath) {
    size_t slash = binaryPath.rfind('/');
    std::vector<std::string> files = DeclaredServiceFiles(binaryPath);
    if (slash == std::string::npos || files.empty())
        return {};
    std::string dir = slash == 0 ? "/" : binaryPath.substr(0, slash);
    std::optional<TFilesHolder> holder = KeptFilesHolder(dir);
    if (!holder)
        return {};
    const std::string aside = dir + "/" + AsideDirectoryName;
    const std::string date = KeptRootConfigurationDate(dir, files.front());
    if (date.empty())
        return svcproto::Format(svctext::CliTakeBackNoRootConfig, aside.c_str(),
                                holder->Name.c_str());
    return svcproto::Format(svctext::CliTakeBackNote, files.front().c_str(), date.c_str(),
                            aside.c_str(), holder->Name.c_str());
}
