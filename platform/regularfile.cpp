/*
 * Opens files read-only and without waiting, then checks with fstat on the opened descriptor that
 * each is a regular file, so the type tested is the type of the file actually read.
 * TRegularFileBuf refills its fixed buffer with one read per underflow call. OpenOwnRegularFile
 * adds checks on the owner and the link count.
 */
#include "platform/regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool TRegularFileBuf::Open(const std::string& path) {
    return OpenWith(AT_FDCWD, path, 0);
}

bool TRegularFileBuf::OpenAt(int dirFd, const std::string& name) {
    // A name containing a slash would let openat walk into other directories, and O_NOFOLLOW
    // guards only the last component.
    return name.find('/') == std::string::npos && OpenWith(dirFd, name, O_NOFOLLOW);
}

bool TRegularFileBuf::OpenWith(int dirFd, const std::string& path, int extraFlags) {
    // The get area is emptied first, so nothing buffered from an earlier file stays readable after
    // a reopen.
    setg(buffer_, buffer_, buffer_);
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    fd_.Reset(openat(dirFd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    struct stat st {};
    if (!fd_ || fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_.Reset();
        return false;
    }
    return true;
}

TUniqueFd OpenOwnRegularFile(const std::string& path) {
    TUniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return fd;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1) {
        fd.Reset();
        errno = EPERM;
    }
    return fd;
}

TRegularFileBuf::int_type TRegularFileBuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!fd_)
        return traits_type::eof();
    ssize_t n;
    do {
        n = read(fd_.Get(), buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
}
