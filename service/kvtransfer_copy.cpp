// The COPY kind of TDestinationTransfer: the destination directories and the copy of one file
// into place.
#include "service/kvtransfer.h"
#include "service/kvtransfer_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/Comserv.h"
#include "common/debuglog.h"
#include "common/langtext.h"
#include "common/strutil.h"
#include "common/trcnst.h"
#include "common/vcrt_helper.h"
#include "platform/atomicfile.h"
#include "platform/errors.h"
#include "platform/filecopy.h"
#include "platform/findfile.h"
#include "platform/privatefile.h"

using namespace kvtransfer;

void TDestinationTransfer::ForceDestinationDir(const std::string& dir) {
    int code = ForceDirectories(dir);
    if (code != 0)
        throw EOSError(code, langtext::CreateDirFailed + dir + langtext::MessageSeparator +
                                 SysErrorMessage(code));
}

TUniqueFd TDestinationTransfer::OpenDestinationDir(const std::string& destination,
                                                   const std::string& subPath) {
    try {
        return ForceDirectoriesBelow(destination, subPath);
    } catch (const EOSError& e) {
        const std::string dir = destination + "/" + subPath;
        throw EOSError(e.Code, langtext::CreateDirFailed + dir + langtext::MessageSeparator +
                                   SysErrorMessage(e.Code));
    }
}

void TDestinationTransfer::CopyToDestination(const std::string& path, int destDirFd,
                                             const std::string& name,
                                             const std::string& targetPath) {
    std::unique_ptr<TReadFile> source;
    try {
        source = OpenStepSource(path);
    } catch (const EOSError& e) {
        throw EOSError(e.Code, path + ": " + e.what());
    }
    // Not flushed to disk, as a plain copy: readers still see the old file or the whole new
    // one, and a flush of the file and of its directory would cost several times the copy of
    // a small file. A stop ends a long copy as it ends an upload.
    try {
        CopyFileReplacing(*source, destDirFd, name, TFlush::WriteBack, [this] { CheckStop(); });
    } catch (const EOSError& e) {
        throw EOSError(e.Code, (targetPath.empty() ? name : targetPath) + ": " + e.what());
    }
}

void TDestinationTransfer::RemoveStaleTemporaries(const std::string& dir, int dirFd) {
    if (!FTempsChecked.insert(dir).second)
        return;
    RemoveStaleAtomicTemps(dirFd);
}
