// Which directories the current user may not write to: for the warnings given when a program
// runs, or is to run, under a user account that may lack the rights its configuration needs.
#pragma once

#include <string>
#include <vector>

// The paths of `directories` in which the calling thread, with its file-system identity (the
// process's user, or the one a TImpersonation set), cannot create a file: an existing
// directory without write and search rights, a path that is no directory, or a missing
// directory whose nearest existing parent it cannot create entries in. Empty paths are
// skipped; the others keep their order and spelling.
std::vector<std::string> UnwritableDirectories(const std::vector<std::string>& directories);
