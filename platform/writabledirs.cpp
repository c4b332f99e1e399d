#include "platform/writabledirs.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string ParentOf(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    const size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a file can be made in `directory`, or `directory` itself (with its missing parents)
// where it does not exist yet. AT_EACCESS checks with the file-system identity of the thread.
bool CanCreateIn(const std::string& directory) {
    std::string path = directory;
    for (;;) {
        if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
            // A file in the place of a directory gives ENOTDIR below it, not here.
            return path == directory
                       ? faccessat(AT_FDCWD, (path + "/.").c_str(), F_OK, AT_EACCESS) == 0
                       : true;
        }
        if (errno != ENOENT || path == "/" || path == ".")
            return false;
        path = ParentOf(path);
    }
}

} // namespace

std::vector<std::string> UnwritableDirectories(const std::vector<std::string>& directories) {
    std::vector<std::string> unwritable;
    for (const std::string& directory : directories)
        if (!directory.empty() && !CanCreateIn(directory))
            unwritable.push_back(directory);
    return unwritable;
}
