// The program directory of a service that runs under a user account. The service writes its
// configuration and logs beside its program, and replaces its configuration through a new file
// renamed over the old one, so the account needs to create files there; the programs in the
// directory must stay root's and out of its reach. So, before the account's service runs:
// - a directory that holds another program than the service's own and svcmgr is refused:
//   root would run it beside files the account writes;
// - root's own declared files (platform/svcfiles.h) go aside and the account starts with a
//   copy of root's configuration alone (svcmgr_keptfiles.h);
// - the directory gets the sticky bit and an access ACL entry that lets the account create
//   files: in a sticky directory it can rename or remove only the files it owns.
// Before a service runs as root again, the ACL entry goes, whatever the account left at the
// declared names goes aside for the administrator, and root's own files come back.
// Only a program that declares files, in a directory of its own that root (or the manager's
// own user) owns and others may not write, is prepared, never a system program directory; a
// link at a declared name is never followed, nor handed to the account.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The file names and the pipe names the program file declares; empty when it declares none.
std::vector<std::string> DeclaredServiceFiles(const std::string& binaryPath);
std::vector<std::string> DeclaredServicePipes(const std::string& binaryPath);

// Prepares the directory of `binaryPath` for account `uid`/`gid`; the manager's own user (root)
// takes the directory back. One launcher at a time prepares a directory; `stillWanted`, when
// given, is asked once it is this one's turn, and false leaves everything as it is (a launcher
// whose manager has ended meanwhile, whose successor may have prepared the directory since).
// False with the reason in `why` when it cannot be done.
bool PrepareProgramDirectory(const std::string& binaryPath, uid_t uid, gid_t gid, std::string& why,
                             const std::function<bool()>& stillWanted = {});

// What a change of the service of `binaryPath` to LocalSystem brings back at its next start:
// root's own configuration (and of when), and where the account's files will be kept. Empty
// when no account has the files (or the caller may not read where root keeps them).
std::string DescribeTakeBack(const std::string& binaryPath);
