// Sending files to one destination: by a plain copy into a destination directory (COPY) or by
// an upload through libcurl (FTP, FTPS, SFTP), into the destination layout
//
//   <tracked>/<shop>/shopinfo.arg      ->  <dest>/<shop>/shopinfo.arg
//   <tracked>/<shop>/<name>.arg        ->  <dest>/<tracked name>/<shop>/<name>.arg
//   <tracked>/<shop>/tallix/<name>.scb ->  <dest>/<shop>/tallix/<name>.scb
//   <tracked>/<shop>/caisse/<name>.txt ->  <dest>/<shop>/caisse/<name>.txt
//   <tracked>/<shop>/filters/<n>.fif   ->  <dest>/<shop>/filters/<n>.fif
//
// where <dest> is a directory for COPY and "<scheme><host>:<port>" for the upload kinds.
//
// One TDestinationTransfer serves one destination of one tracked directory at a time:
// Prepare, any number of Transfer calls, Finish (also after a failure). The service's hooks
// are then thin glue; on the service thread:
//
//   PrepareDestination:  FTransfer.Prepare(Config, DestIndex);
//   FinishDestination:   FTransfer.Finish();
//   TransferFile(Path, Entry, Continue):
//       if the service thread was told to terminate: Continue := false, raise
//           ETransferStopped (the file is neither sent nor failed; nothing logged);
//       if LogDetailed: Log(0, langtext::TransmittingFile + Path);
//       FTransfer.Transfer(Path);          // logs and raises again on failure; a stop
//                                          // queued meanwhile ends it (ETransferStopped)
//       process the pending control requests without waiting (a stop may run here);
//       return true;
//
// Hooks given at construction: Log (every log line), SetLastFile (the last good or failed
// file, with two parent directories in front of its name), CheckDialUp (TDialUp::CheckDialUp
// of the service's dial-up connection, run before every file).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/curl_easy_helper.h"
#include "common/trconfig.h"
#include "platform/errors.h"
#include "platform/uniquefd.h"
#include "service/framework/dirdesc.h"

class TReadFile;

struct TTransferHooks {
    // Writes one log line: level 0 information, 3 error.
    std::function<void(int level, const std::string& text)> Log;
    // Records `path` as the last good (`ok`) or failed file; `parents` directories are shown.
    std::function<void(const std::string& path, bool ok, int parents)> SetLastFile;
    // Makes sure the dial-up connection is up before a file; may be empty.
    std::function<void()> CheckDialUp;
    // Each libcurl option as it is set, with its value as text; may be empty. Lets tests see
    // what a transfer handle was given.
    std::function<void(CURLoption option, const std::string& value)> OptionSet;
    // The result of every libcurl option as it is set; may be empty. When set, a refused
    // option is reported here only, not logged.
    std::function<void(CURLcode result)> OptionResult;
    // Each line of an upload's detailed log; may be empty. When set, the lines come here
    // instead of the log.
    std::function<void(const std::string& line)> DetailedLogLine;
    // A line that shows a password (the connection details, libcurl's verbose lines): `text`
    // for the service's private log file, `publicText` with the passwords hidden for whatever
    // other users may read. May be empty; Log then gets `text`.
    std::function<void(int level, const std::string& text, const std::string& publicText)>
        LogSecret;
    // True once the service has been asked to stop or shut down; may be empty. Checked before
    // each file and, about once a second at least, while an upload is under way: the file is
    // then left unsent and Transfer raises ETransferStopped.
    std::function<bool()> StopRequested;
};

// A transfer ended by a stop of the service: the file is neither sent nor failed, and goes
// with the next job. Nothing is recorded for it; an upload that had sent a part removes that
// part from the server and logs it.
class ETransferStopped : public EFileNotTried {
public:
    ETransferStopped();
};

// `line` of libcurl's verbose log with "********" in place of what would show a password: the
// argument of "PASS", the credentials of "Authorization:" and "Proxy-Authorization:" headers,
// every occurrence of one of `passwords` (empty ones are skipped) as it is or with any of its
// bytes percent-encoded (hex digits in either case; a blank also as "+"), and the password of
// every address's user information ("scheme://user:password@host"), whatever it is.
std::string HidePasswords(const std::string& line, const std::vector<std::string>& passwords);

// The file of the current upload, read from disk as libcurl asks for it (READDATA of the
// handle). At most Size() bytes are handed out, the size the file had when it was opened.
class TUploadSource {
public:
    // Throws EOSError when the file cannot be opened.
    explicit TUploadSource(const std::string& path);
    // A file already open (see TDestinationTransfer::OpenSource).
    explicit TUploadSource(std::unique_ptr<TReadFile> file);
    ~TUploadSource();
    TUploadSource(const TUploadSource&) = delete;
    TUploadSource& operator=(const TUploadSource&) = delete;

    int64_t Size() const;
    int64_t BytesRead() const { return bytesRead_; }
    // True when the file ended before Size() bytes were read.
    bool Shrank() const { return shrank_; }
    // Message of a read error that ended the upload; empty when none.
    const std::string& ReadError() const { return readError_; }

    // Up to `count` bytes into `buffer`; 0 at the end. A read error is kept in ReadError()
    // and gives CURL_READFUNC_ABORT. Never throws.
    size_t Read(char* buffer, size_t count);

private:
    std::unique_ptr<TReadFile> file_;
    int64_t bytesRead_ = 0;
    bool shrank_ = false;
    std::string readError_;
};

class TDestinationTransfer {
public:
    explicit TDestinationTransfer(TTransferHooks hooks);
    ~TDestinationTransfer();
    TDestinationTransfer(const TDestinationTransfer&) = delete;
    TDestinationTransfer& operator=(const TDestinationTransfer&) = delete;

    // Starts a destination: `config` (which must outlive the destination) and the index of
    // the destination (0 or 1). For the upload kinds, sets up libcurl and its transfer handle
    // and, with LogDetailed, logs the connection details. Raises Exception when the
    // destination of an upload is no host name or address (IsValidUrlHost) or libcurl cannot
    // start ("curl_global_init failes: " + libcurl's text, "curl_easy_init failed"); Finish
    // must still be called. A transfer option that libcurl refuses is logged at level 3.
    void Prepare(const TTransportConfig& config, int destIndex);
    // Sends the file `path` to the current destination: dial-up check, directory, copy or
    // upload. Records the file as the last good or failed file. A failure is logged at level 3
    // as "Copie impossible de <name> vers <sub-path> : <message>" and raised again.
    // `kindDir`, when not empty, is the destination name of the file's data-kind directory
    // (DataKindDirOf of its chain entry): it stands for the parent's on-disk name in the
    // sub-path, so "SHOP1/Caisse/t.txt" goes to "SHOP1/caisse". The log lines and the last-file
    // records keep `path` as it is on disk. The file is opened by OpenSource.
    void Transfer(const std::string& path, const std::string& kindDir = {});
    // Opens the source `path` for reading without following links below SourceRoot: its
    // directory by OpenDirectoryBelow, the file itself with O_NOFOLLOW. A directory or file
    // swapped for a link since it was listed fails (EOSError) instead of being followed.
    std::unique_ptr<TReadFile> OpenSource(const std::string& path) const;
    // Ends the destination: releases the file, the transfer handle and libcurl. Never throws.
    void Finish() noexcept;

    // The steps of a transfer.
    // Creates `dir` and its missing parents; raises "Création de dossier impossible: <dir> :
    // <system text>".
    void ForceDestinationDir(const std::string& dir);
    // Opens the directory `destination`/`subPath` of a copy, made where missing, without
    // following links below `destination` (ForceDirectoriesBelow); raises "Création de dossier
    // impossible: <dir> : <system text>" (ELOOP for a link).
    TUniqueFd OpenDestinationDir(const std::string& destination, const std::string& subPath);
    // Copies `path` to the entry `name` of the open directory `destDirFd`, replacing a file of
    // that name; raises EOSError whose message names the file it is about: "<path>: <system
    // text>" when the source cannot be opened, else "<targetPath>: <system text>" (`name` when
    // `targetPath` is empty). A stop during the copy ends it within about a second
    // (ETransferStopped): nothing is left at the destination.
    void CopyToDestination(const std::string& path, int destDirFd, const std::string& name,
                           const std::string& targetPath = {});
    // Removes the temporaries that killed copies left in the destination directory `dir`, open
    // as `dirFd` (RemoveStaleAtomicTemps: those no copy holds any more): once per directory
    // between Prepare and Finish.
    void RemoveStaleTemporaries(const std::string& dir, int dirFd);
    // Uploads `path` to the address of the current destination, `subPath` and `name`.
    // Raises "<name>: <libcurl's text>" on a failed upload, and "<name>: ..." as well when the
    // server did not receive the whole file.
    void Upload(const std::string& path, const std::string& subPath, const std::string& name);
    // Logs libcurl's text of `code` at level 3 unless `code` is 0.
    void LogCurlError(CURLcode code);
    // Logs each line of the text file `fileName` at level 0 (or hands it to DetailedLogLine),
    // in order. A failure is logged at level 3 as the file's name without its directory + ": "
    // + the message.
    void LogFileLines(const std::string& fileName);

    // The directory below which Transfer reaches its sources without following links (the
    // tracked directory of the job); when empty, the source's own directory is opened as given
    // and only the file's name is not followed.
    std::string SourceRoot;
    // Where the verbose libcurl log of an upload goes while LogDetailed is on.
    std::string DetailedLogPath;
    // True: every upload writes the detailed log, whatever LogDetailed says (as long as the C
    // runtime file functions are loaded).
    bool DetailedLogAlways = false;
    // False: Prepare logs no connection details, even with LogDetailed on.
    bool ShowConnectionDetails = true;
    // Sub-path of the previous file of this destination; empty after Prepare.
    const std::string& LastSubPath() const { return FLastSubPath; }
    // True between Prepare and Finish of an upload destination.
    bool HasCurlHandle() const { return static_cast<bool>(FCurl); }

private:
    void Log(int level, const std::string& text) const;
    void LogSecret(int level, const std::string& text, const std::string& publicText) const;
    // Raises ETransferStopped when the service is to stop.
    void CheckStop();
    // libcurl's progress function: ends the transfer under way once the service is to stop.
    static int StopCheck(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    void SetUploadOptions();
    void LogConnectionDetails(const std::string& destination) const;
    void OptionResult(CURLcode code);
    void SetLong(CURLoption option, long value);
    void SetText(CURLoption option, const std::string& value);
    void SetPointer(CURLoption option, void* value, const char* description);
    void SendFile(const std::string& path, const std::string& url, const std::string& subPath,
                  const std::string& name);
    // After an upload ended by a stop: removes what the server received under `name` in
    // `subPath`, within a few seconds at most, and logs whether that was done.
    void RemovePartialUpload(const std::string& subPath, const std::string& name);
    std::unique_ptr<TReadFile> OpenStepSource(const std::string& path) const;

    TTransferHooks hooks_;
    const TTransportConfig* config_ = nullptr;
    int destIndex_ = 0;
    std::unique_ptr<CurlGlobalScope> curlGlobal_;
    CurlEasyHandle FCurl;
    // The open file of the current upload; none between uploads.
    std::unique_ptr<TUploadSource> FFileBuffer;
    // True while Transfer runs: the steps open their source by OpenSource, not as given.
    bool FSourceBelowRoot = false;
    std::string FLastSubPath;
    // The destination directory of FLastSubPath for a copy; none before the first copy.
    TUniqueFd FDestDir;
    // The destination directories cleared of stale temporaries since Prepare.
    std::set<std::string> FTempsChecked;
    // Set by StopCheck when it ended the upload under way.
    bool FStopSeen = false;
};

// True for the types that upload through libcurl: FTP, FTPS and SFTP.
bool IsUploadType(TTransferType type);
// The separator of destination sub-paths: "/" for every transfer type (COPY included).
std::string PathSeparator(TTransferType type);
// Destination sub-path of a source file: the parent directory's name for "shopinfo.arg"
// (compared without regard to case), else the grandparent's name, `separator` and the
// parent's name, or `kindDir` in place of the parent's name when it is not empty.
std::string DestinationSubPath(const std::string& path, const std::string& separator,
                               const std::string& kindDir = {});
// The path part of an upload address: "/" + subPath + "/" with every "//" made "/".
std::string UploadPathPart(const std::string& subPath);
// True when `host` can stand as the host of an address: a name or IPv4 address of letters,
// digits, "-", ".", "_" and non-ASCII bytes, or an IPv6 address (optionally with "%" and a
// zone name), in brackets or not. False for an empty text.
bool IsValidUrlHost(const std::string& host);
// The host part of an address: an IPv6 address in brackets ("::1" gives "[::1]", the "%" of a
// zone encoded), anything else as it is.
std::string UrlHost(const std::string& host);
// Percent-encodes every byte of `segment` but letters, digits and "-._~".
std::string EncodeUrlSegment(std::string_view segment);
// scheme + UrlHost(host) + ":" + port + the path part of `subPath` + name, each path segment
// and the name percent-encoded.
std::string UploadAddress(const std::string& scheme, const std::string& host, int port,
                          const std::string& subPath, const std::string& name);
// libcurl's read callback: `stream` is the TUploadSource of the upload.
size_t CurlReadFromStream(char* buffer, size_t size, size_t nitems, void* stream);
