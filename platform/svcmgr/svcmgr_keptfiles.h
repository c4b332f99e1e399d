// Root's own files and an account's in a service's program directory. While a service runs
// under a user account, the account controls every file it writes there: root's service never
// runs on, copies or hands back such a file, and the account never gets what root's service
// wrote (logs with passwords). So each side has files of its own, and the other side's are
// kept in a directory of root's only (mode 0700) in the program directory:
//   .svcmgr-aside/root/          root's own declared files, while an account has the service
//   .svcmgr-aside/account        the account that has it: its name and uid, one a line
//   .svcmgr-aside/NAME.ACCOUNT   what ACCOUNT left at the declared name NAME when root took
//                                the service back (root's, 0600): for the administrator to
//                                read, never read by a service
// At the hand-over root's declared files move aside and the account starts with a new file of
// its own holding root's configuration (the first declared name) and nothing else: its logs
// start empty. At the take-back whatever stands at the declared names moves aside and root's
// files come back. A step cut short (a manager killed) is finished by the next start: the
// record is written last at a hand-over and removed before root's files come back.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/uniquefd.h"

inline constexpr const char* AsideDirectoryName = ".svcmgr-aside";
inline constexpr const char* RootFilesDirectoryName = "root";

// The account that has a service's files.
struct TFilesHolder {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

class TKeptFiles {
public:
    // Opens (or makes) the aside directory of the program directory `dirFd` (`dirPath` for the
    // messages); raises EOSError when a name there is not a directory of root's only.
    TKeptFiles(int dirFd, const std::string& dirPath);

    // Waits until no other launcher prepares the directory, and keeps it so for as long as this
    // object lives: a manager killed during a hand-over and started again at once has two
    // launchers at the same files. Only root can open the aside directory that bears the lock.
    void Lock() const;

    // The account that has the declared files now; none while they are root's.
    std::optional<TFilesHolder> Holder() const;

    // Root's files back at the declared `names` (the first is the configuration), the
    // account's set aside; anything else that another user left at a declared name goes aside
    // too. Raises EOSError when a file cannot be moved.
    void TakeBack(const std::vector<std::string>& names) const;
    // Root's files aside, the account's copy of root's configuration in their place; call it
    // on files that are root's (after TakeBack). Raises EOSError.
    void HandOver(const std::vector<std::string>& names, const TFilesHolder& holder) const;

private:
    void SetAside(const std::string& name, const std::string& holderName, uid_t holderUid) const;
    void PutRootFilesBack() const;
    void GiveConfiguration(const std::string& name, int rootFilesFd,
                           const TFilesHolder& holder) const;
    void WriteHolder(const TFilesHolder& holder) const;

    int dirFd_;
    std::string asidePath_;
    TUniqueFd asideFd_;
};

// The names in directory `fd` but "." and "..".
std::vector<std::string> DirectoryEntries(int fd);

// The account that has the files of the program directory `dirPath`, read without changing
// anything; none while they are root's (or when the caller may not read the aside directory).
std::optional<TFilesHolder> KeptFilesHolder(const std::string& dirPath);

// The date (local time, "YYYY-MM-DD HH:MM") of root's kept configuration `configName` in the
// aside directory of `dirPath`; empty when root kept none. For the administrator's messages.
std::string KeptRootConfigurationDate(const std::string& dirPath, const std::string& configName);
