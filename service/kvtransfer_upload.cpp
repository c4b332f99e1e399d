// The upload kinds of TDestinationTransfer (FTP, FTPS, SFTP through libcurl): the transfer
// handle's options, the upload of one file read from disk as libcurl asks for it, the detailed
// log and the removal of a part left on the server by a stop.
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
#include "platform/errors.h"
#include "platform/filecopy.h"
#include "platform/findfile.h"
#include "platform/privatefile.h"

using namespace kvtransfer;

namespace {

constexpr long kTimeoutSeconds = 120;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kFtpResponseTimeoutSeconds = 100;
// The removal of a partial upload at a stop holds the stop off for this long at most.
constexpr long kRemoveTimeoutSeconds = 2;
// Data connections of FTPS stay on TLS 1.2: under TLS 1.3 libcurl opens some of them without
// resuming the control connection's session, and servers that require the reuse (vsftpd's
// default) drop those uploads.
constexpr long kFtpsTlsVersion =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);

// The lines of a text as a list of lines reads them: CR LF, LF and CR each end a line; a
// last line without an end counts, an empty text has none.
template <typename F> void ForEachLine(const std::string& text, F&& apply) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            apply(text.substr(start));
            return;
        }
        apply(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// `path` as an argument of an SFTP command: in double quotes, with '"' and '\' escaped.
std::string SftpQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string ReadWholeFile(const std::string& fileName) {
    TReadFile file(fileName);
    std::string content;
    char buffer[65536];
    while (size_t got = file.Read(buffer, sizeof buffer))
        content.append(buffer, got);
    return content;
}

// libcurl's write callback: every byte of an answer's body (an HTTP proxy's page, which may
// echo the request with its login and hold terminal escapes) is taken and dropped. Without
// it libcurl writes bodies to the service's standard output, the manager's output.
size_t DiscardAnswer(char*, size_t size, size_t nitems, void*) {
    return size * nitems;
}

} // namespace

size_t CurlReadFromStream(char* buffer, size_t size, size_t nitems, void* stream) {
    auto* source = static_cast<TUploadSource*>(stream);
    if (!source)
        return 0;
    return source->Read(buffer, size * nitems);
}

// ---- TUploadSource ----

TUploadSource::TUploadSource(const std::string& path) : file_(std::make_unique<TReadFile>(path)) {}

TUploadSource::TUploadSource(std::unique_ptr<TReadFile> file) : file_(std::move(file)) {}

TUploadSource::~TUploadSource() = default;

int64_t TUploadSource::Size() const {
    return file_->Size();
}

size_t TUploadSource::Read(char* buffer, size_t count) {
    int64_t left = Size() - bytesRead_;
    size_t wanted = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count)));
    if (wanted == 0)
        return 0;
    size_t got = 0;
    try {
        got = file_->Read(buffer, wanted);
    } catch (const std::exception& e) {
        readError_ = e.what();
        return CURL_READFUNC_ABORT;
    }
    if (got < wanted)
        shrank_ = true;
    bytesRead_ += static_cast<int64_t>(got);
    return got;
}

int TDestinationTransfer::StopCheck(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<TDestinationTransfer*>(self);
    try {
        if (transfer->hooks_.StopRequested && transfer->hooks_.StopRequested()) {
            transfer->FStopSeen = true;
            return 1; // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
        }
    } catch (...) {
        // A check that fails lets the transfer go on; its own time limits still hold.
    }
    return 0;
}

void TDestinationTransfer::LogCurlError(CURLcode code) {
    if (code != CURLE_OK)
        Log(LogError, CurlErrorText(code));
}

void TDestinationTransfer::OptionResult(CURLcode code) {
    if (hooks_.OptionResult)
        hooks_.OptionResult(code);
    else
        LogCurlError(code);
}

void TDestinationTransfer::SetLong(CURLoption option, long value) {
    OptionResult(CurlSetOptLong(FCurl.get(), option, value));
    if (hooks_.OptionSet)
        hooks_.OptionSet(option, std::to_string(value));
}

void TDestinationTransfer::SetText(CURLoption option, const std::string& value) {
    OptionResult(CurlSetOptStr(FCurl.get(), option, value));
    if (hooks_.OptionSet)
        hooks_.OptionSet(option, value);
}

void TDestinationTransfer::SetPointer(CURLoption option, void* value, const char* description) {
    OptionResult(CurlSetOptPtr(FCurl.get(), option, value));
    if (hooks_.OptionSet)
        hooks_.OptionSet(option, value ? description : "");
}

void TDestinationTransfer::SetUploadOptions() {
    const TTransportConfig& config = *config_;
    SetLong(CURLOPT_TIMEOUT, kTimeoutSeconds);
    SetLong(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    SetLong(CURLOPT_FTP_RESPONSE_TIMEOUT, kFtpResponseTimeoutSeconds);
    SetText(CURLOPT_USERPWD, config.Username + ":" + config.Password);
    SetLong(CURLOPT_SSL_VERIFYPEER, 0);
    SetLong(CURLOPT_SSL_VERIFYHOST, 0);
    SetLong(CURLOPT_FTP_USE_EPSV, 0);
    if (config.Transport == ttFtps) {
        SetLong(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        SetLong(CURLOPT_SSLVERSION, kFtpsTlsVersion);
    }
    if (!config.CurlProxy.empty()) {
        SetText(CURLOPT_PROXY, MakeUrlScheme(config.CurlProxy) + UrlHost(config.ProxyHost) + ":" +
                                   std::to_string(config.ProxyPort));
        SetLong(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        SetText(CURLOPT_PROXYUSERPWD, config.ProxyUser + ":" + config.ProxyPassword);
    }
    SetLong(CURLOPT_UPLOAD, 1);
    SetLong(CURLOPT_FTP_CREATE_MISSING_DIRS, 1);
    OptionResult(curl_easy_setopt(FCurl.get(), CURLOPT_WRITEFUNCTION, &DiscardAnswer));
    if (hooks_.OptionSet)
        hooks_.OptionSet(CURLOPT_WRITEFUNCTION, "DiscardAnswer");
}

void TDestinationTransfer::LogConnectionDetails(const std::string& destination) const {
    const TTransportConfig& config = *config_;
    auto lineWith = [&](const std::string& password, const std::string& proxyPassword) {
        std::string line =
            Format(langtext::ConnectionDetails, destination.c_str(), static_cast<int>(config.Port),
                   config.Username.c_str(), password.c_str());
        if (!config.CurlProxy.empty())
            line += " " + Format(langtext::ProxyDetails, config.ProxyHost.c_str(),
                                 static_cast<int>(config.ProxyPort), config.ProxyUser.c_str(),
                                 proxyPassword.c_str(), config.CurlProxy.c_str());
        return line;
    };
    LogSecret(LogInfo, lineWith(config.Password, config.ProxyPassword),
              lineWith(langtext::HiddenPassword, langtext::HiddenPassword));
}

void TDestinationTransfer::Upload(const std::string& path, const std::string& subPath,
                                  const std::string& name) {
    if (!FCurl)
        throw Exception(langtext::CurlEasyInitFailed);
    // libcurl's verbose log shows the FTP password: the file is opened as the service log is,
    // through no link, a regular file of mode 0600 (without that, no detailed log is written).
    FILE* detailed = nullptr;
    if ((config_->LogDetailed || DetailedLogAlways) && CrtLoaded)
        detailed = OpenPrivateForWriting(DetailedLogPath);
    // The detailed log is detached, closed and copied into the service log on every path,
    // before an error of the upload goes on to the caller.
    ScopeExit endDetailedLog([&]() noexcept {
        if (!detailed)
            return;
        try {
            SetPointer(CURLOPT_STDERR, nullptr, "");
            SetLong(CURLOPT_VERBOSE, 0);
        } catch (...) {
        }
        CrtFflush(detailed);
        CrtFclose(detailed);
        LogFileLines(DetailedLogPath);
    });
    if (detailed) {
        SetLong(CURLOPT_VERBOSE, 1);
        SetPointer(CURLOPT_STDERR, detailed, "detailed log");
    }
    const TTransportConfig& config = *config_;
    std::string url = UploadAddress(TransferTypeToUrlScheme(config.Transport),
                                    config.GetDestination(destIndex_), config.Port, subPath, name);
    SendFile(path, url, subPath, name);
}

void TDestinationTransfer::SendFile(const std::string& path, const std::string& url,
                                    const std::string& subPath, const std::string& name) {
    FFileBuffer = std::make_unique<TUploadSource>(OpenStepSource(path));
    ScopeExit closeSource([&] {
        CurlSetOptPtr(FCurl.get(), CURLOPT_READDATA, nullptr);
        FFileBuffer.reset();
    });
    const int64_t size = FFileBuffer->Size();
    SetText(CURLOPT_URL, url);
    OptionResult(
        curl_easy_setopt(FCurl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)));
    if (hooks_.OptionSet)
        hooks_.OptionSet(CURLOPT_INFILESIZE_LARGE, std::to_string(size));
    OptionResult(CurlSetReadFunction(FCurl.get(), &CurlReadFromStream));
    if (hooks_.OptionSet)
        hooks_.OptionSet(CURLOPT_READFUNCTION, "CurlReadFromStream");
    SetPointer(CURLOPT_READDATA, FFileBuffer.get(), "source file");
    if (hooks_.StopRequested) {
        // libcurl calls the progress function about once a second even while the server
        // says nothing, and more often while data flows.
        OptionResult(curl_easy_setopt(FCurl.get(), CURLOPT_XFERINFOFUNCTION, &StopCheck));
        SetPointer(CURLOPT_XFERINFODATA, this, "stop check");
        SetLong(CURLOPT_NOPROGRESS, 0);
    }

    FStopSeen = false;
    CURLcode result = curl_easy_perform(FCurl.get());
    const std::string prefix = name + ": ";
    if (FStopSeen && result == CURLE_ABORTED_BY_CALLBACK) {
        // Once data went, the server holds a part of the file under its final name.
        if (FFileBuffer->BytesRead() > 0)
            RemovePartialUpload(subPath, name);
        throw ETransferStopped();
    }
    if (!FFileBuffer->ReadError().empty())
        throw Exception(prefix + FFileBuffer->ReadError());
    if (result != CURLE_OK)
        throw Exception(prefix + CurlErrorText(result));
    // libcurl reports success once the server has accepted the end of the data; the file
    // counts as sent only when that was the whole file.
    if (FFileBuffer->Shrank())
        throw Exception(prefix + langtext::SourceShrank);
    curl_off_t sent = 0;
    if (curl_easy_getinfo(FCurl.get(), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK || sent != size)
        throw Exception(prefix + Format(langtext::UploadIncomplete, static_cast<long long>(sent),
                                        static_cast<long long>(size)));
}

void TDestinationTransfer::LogFileLines(const std::string& fileName) {
    try {
        std::string content = ReadWholeFile(fileName);
        std::vector<std::string> passwords;
        if (config_)
            passwords = {config_->Password, config_->ProxyPassword};
        ForEachLine(content, [&](const std::string& line) {
            if (hooks_.DetailedLogLine)
                hooks_.DetailedLogLine(line);
            else
                LogSecret(LogInfo, line, HidePasswords(line, passwords));
        });
    } catch (const std::exception& e) {
        Log(LogError, BaseNameOf(fileName) + ": " + e.what());
    }
}

void TDestinationTransfer::RemovePartialUpload(const std::string& subPath,
                                               const std::string& name) {
    const TTransportConfig& config = *config_;
    const std::string remote = UploadPathPart(subPath) + name;
    // A line end in a name would end the command early and start another.
    if (std::any_of(remote.begin(), remote.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return;
    const bool sftp = config.Transport == ttSftp;
    // SFTP takes the path from the server's root, as the upload's address does; FTP removes the
    // name in the directory of the address, once libcurl has gone there (a command after the
    // transfer, which there is none of).
    CurlSlist commands(curl_slist_append(nullptr, sftp ? ("rm " + SftpQuoted(remote)).c_str()
                                                       : ("DELE " + name).c_str()));
    const CURLoption commandOption = sftp ? CURLOPT_QUOTE : CURLOPT_POSTQUOTE;
    SetText(CURLOPT_URL,
            UploadAddress(TransferTypeToUrlScheme(config.Transport),
                          config.GetDestination(destIndex_), config.Port, subPath, ""));
    SetLong(CURLOPT_UPLOAD, 0);
    SetLong(CURLOPT_NOBODY, 1);
    SetLong(CURLOPT_NOPROGRESS, 1); // the stop is what this removal is for
    SetLong(CURLOPT_TIMEOUT, kRemoveTimeoutSeconds);
    SetLong(CURLOPT_CONNECTTIMEOUT, kRemoveTimeoutSeconds);
    SetPointer(commandOption, commands.get(), "remove command");
    const CURLcode result = curl_easy_perform(FCurl.get());
    SetPointer(commandOption, nullptr, "");
    SetLong(CURLOPT_NOBODY, 0);
    SetLong(CURLOPT_UPLOAD, 1);
    SetLong(CURLOPT_TIMEOUT, kTimeoutSeconds);
    SetLong(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    if (result == CURLE_OK)
        Log(LogInfo, Format(langtext::PartialUploadRemoved, name.c_str()));
    else
        Log(LogError,
            Format(langtext::PartialUploadNotRemoved, name.c_str(), CurlErrorText(result).c_str()));
}