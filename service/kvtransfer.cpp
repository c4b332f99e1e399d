#include "service/kvtransfer.h"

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

std::string BaseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string DefaultDetailedLogPath() {
    std::string dir = ProgramDir();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + langtext::DetailedLogFileName;
}

// Calls `action` when the scope ends, on every path.
template <typename F> class ScopeExit {
public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
};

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

// An IPv6 address as a configuration gives it: hex digits, "." and at least two ":", then
// optionally "%" and a zone name.
bool IsIpv6Literal(std::string_view host) {
    const size_t percent = host.find('%');
    const std::string_view address = host.substr(0, percent);
    if (std::count(address.begin(), address.end(), ':') < 2)
        return false;
    auto addressByte = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    };
    if (!std::all_of(address.begin(), address.end(), addressByte))
        return false;
    if (percent == std::string_view::npos)
        return true;
    const std::string_view zone = host.substr(percent + 1);
    auto zoneByte = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
               c == '~' || c == '%';
    };
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), zoneByte);
}

bool IsBracketed(std::string_view host) {
    return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// A byte of a host name or IPv4 address; bytes of non-ASCII (UTF-8) names pass, libcurl
// converts such names.
bool IsHostNameByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || c == '-' || c == '.' || c == '_' || byte >= 0x80;
}

// Whether `text` starts with `prefix`, letter case aside.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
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

} // namespace

// ---- free helpers ----

ETransferStopped::ETransferStopped() : Exception(langtext::TransferStopped) {}

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte that a "%XX" at `pos` of `text` stands for; -1 when there is none.
int PercentEncodedByte(std::string_view text, size_t pos) {
    if (pos + 2 >= text.size() || text[pos] != '%')
        return -1;
    const int high = HexDigitValue(text[pos + 1]), low = HexDigitValue(text[pos + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The length of the text at `pos` of `text` that spells `secret`, each of its bytes as it is,
// percent-encoded with hex digits of either case, or (a blank) as "+"; 0 when none does.
size_t SpelledLength(std::string_view text, size_t pos, std::string_view secret) {
    if (secret.empty())
        return 0;
    const auto byte = static_cast<unsigned char>(secret.front());
    auto rest = [&](size_t used) -> size_t {
        if (secret.size() == 1)
            return used;
        const size_t tail = SpelledLength(text, pos + used, secret.substr(1));
        return tail == 0 ? 0 : used + tail;
    };
    if (PercentEncodedByte(text, pos) == byte)
        if (const size_t length = rest(3))
            return length;
    if (pos < text.size() && (text[pos] == secret.front() || (byte == ' ' && text[pos] == '+')))
        return rest(1);
    return 0;
}

// Every spelling of `secret` in `text` (see SpelledLength) replaced by `hidden`.
void HideSpellings(std::string& text, std::string_view secret, const std::string& hidden) {
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (const size_t length = SpelledLength(text, pos, secret)) {
            text.replace(pos, length, hidden);
            pos += hidden.size() - 1;
        }
    }
}

// The password of every address's user information ("scheme://user:password@host")
// replaced by `hidden`, whatever it is and however it is encoded.
void HideAddressPasswords(std::string& text, const std::string& hidden) {
    for (size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        size_t end = text.find_first_of("/?#\" \t<>\"'", start);
        if (end == std::string::npos)
            end = text.size();
        const size_t at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < start)
            continue;
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon > at)
            continue;
        text.replace(colon + 1, at - colon - 1, hidden);
    }
}

} // namespace

std::string HidePasswords(const std::string& line, const std::vector<std::string>& passwords) {
    const std::string hidden = langtext::HiddenPassword;
    // libcurl marks what it sends with "> ".
    const size_t start = line.rfind("> ", 0) == 0 ? 2 : 0;
    const std::string_view body = std::string_view(line).substr(start);
    std::string result = line;
    if (StartsWithNoCase(body, "PASS ")) {
        result = line.substr(0, start + 5) + hidden;
    } else if (StartsWithNoCase(body, "Authorization:") ||
               StartsWithNoCase(body, "Proxy-Authorization:")) {
        // The scheme ("Basic", "Digest", "NTLM"...) stays; what follows it goes.
        const size_t value = line.find_first_not_of(' ', line.find(':', start) + 1);
        if (value != std::string::npos) {
            const size_t blank = line.find(' ', value);
            result = blank == std::string::npos ? line.substr(0, value) + hidden
                                                : line.substr(0, blank + 1) + hidden;
        }
    }
    // libcurl writes a password into an address (the request line of an upload through an
    // HTTP proxy) percent-encoded, with hex digits of either case.
    for (const std::string& password : passwords)
        HideSpellings(result, password, hidden);
    HideAddressPasswords(result, hidden);
    return result;
}

bool IsUploadType(TTransferType type) {
    return type == ttFtp || type == ttFtps || type == ttSftp;
}

std::string PathSeparator(TTransferType) {
    return "/";
}

std::string DestinationSubPath(const std::string& path, const std::string& separator,
                               const std::string& kindDir) {
    std::string parentDir = DirectoryOf(path);
    std::string parent = BaseNameOf(parentDir);
    if (SameText(BaseNameOf(path), "shopinfo.arg"))
        return parent;
    return BaseNameOf(DirectoryOf(parentDir)) + separator + (kindDir.empty() ? parent : kindDir);
}

std::string UploadPathPart(const std::string& subPath) {
    std::string part = "/" + subPath + "/";
    for (size_t pos; (pos = part.find("//")) != std::string::npos;)
        part.erase(pos, 1);
    return part;
}

std::string EncodeUrlSegment(std::string_view segment) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

bool IsValidUrlHost(const std::string& host) {
    if (IsBracketed(host))
        return IsIpv6Literal(std::string_view(host).substr(1, host.size() - 2));
    if (IsIpv6Literal(host))
        return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), IsHostNameByte);
}

std::string UrlHost(const std::string& host) {
    if (IsBracketed(host) || !IsIpv6Literal(host))
        return host;
    // In an address the "%" before a zone name is itself encoded.
    const size_t percent = host.find('%');
    if (percent == std::string::npos)
        return "[" + host + "]";
    return "[" + host.substr(0, percent) + "%25" + host.substr(percent + 1) + "]";
}

std::string UploadAddress(const std::string& scheme, const std::string& host, int port,
                          const std::string& subPath, const std::string& name) {
    std::string address = scheme + UrlHost(host) + ":" + std::to_string(port);
    std::string part = UploadPathPart(subPath);
    // The path part starts and ends with "/"; the segments between are encoded one by one.
    size_t start = 1;
    address += '/';
    while (start < part.size()) {
        size_t slash = part.find('/', start);
        address += EncodeUrlSegment(std::string_view(part).substr(start, slash - start));
        address += '/';
        start = slash + 1;
    }
    return address + EncodeUrlSegment(name);
}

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

// ---- TDestinationTransfer ----

TDestinationTransfer::TDestinationTransfer(TTransferHooks hooks)
    : DetailedLogPath(DefaultDetailedLogPath()), hooks_(std::move(hooks)) {}

TDestinationTransfer::~TDestinationTransfer() {
    Finish();
}

void TDestinationTransfer::Log(int level, const std::string& text) const {
    if (hooks_.Log)
        hooks_.Log(level, text);
}

void TDestinationTransfer::LogSecret(int level, const std::string& text,
                                     const std::string& publicText) const {
    if (hooks_.LogSecret)
        hooks_.LogSecret(level, text, publicText);
    else
        Log(level, text);
}

void TDestinationTransfer::CheckStop() {
    if (hooks_.StopRequested && hooks_.StopRequested())
        throw ETransferStopped();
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

void TDestinationTransfer::Prepare(const TTransportConfig& config, int destIndex) {
    Finish();
    config_ = &config;
    destIndex_ = destIndex;
    FLastSubPath.clear();
    if (!IsUploadType(config.Transport))
        return;
    // A destination that is no host would change the meaning of the address: with "/" the
    // files would land in another directory, with "@" or ":" go to another server or port.
    const std::string& host = config.GetDestination(destIndex);
    if (!IsValidUrlHost(host))
        throw Exception(Format(langtext::UploadHostInvalid, destIndex, host.c_str()));

    curlGlobal_ = std::make_unique<CurlGlobalScope>();
    if (curlGlobal_->Result() != CURLE_OK)
        throw Exception(langtext::CurlGlobalInitFailed + CurlErrorText(curlGlobal_->Result()));
    FCurl = CurlEasyInit();
    if (!FCurl)
        throw Exception(langtext::CurlEasyInitFailed);
    SetUploadOptions();
    if (config.LogDetailed && ShowConnectionDetails)
        LogConnectionDetails(config.GetDestination(destIndex));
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

void TDestinationTransfer::Finish() noexcept {
    FFileBuffer.reset();
    FDestDir.Reset();
    FCurl.reset();
    curlGlobal_.reset();
    config_ = nullptr;
}

void TDestinationTransfer::Transfer(const std::string& path, const std::string& kindDir) {
    if (!config_)
        throw std::logic_error("TDestinationTransfer::Transfer without Prepare");
    const TTransportConfig& config = *config_;
    const std::string& destination = config.GetDestination(destIndex_);
    const std::string separator = PathSeparator(config.Transport);
    const std::string name = BaseNameOf(path);
    const std::string sub = DestinationSubPath(path, separator, kindDir);
    const bool upload = IsUploadType(config.Transport);
    auto recordFailure = [&] {
        if (hooks_.SetLastFile)
            hooks_.SetLastFile(path, false, 2);
    };
    try {
        CheckStop();
        if (hooks_.CheckDialUp)
            hooks_.CheckDialUp();
        CheckStop();
        FSourceBelowRoot = true;
        ScopeExit sourceAsGiven([&] { FSourceBelowRoot = false; });
        if (sub != FLastSubPath || (!upload && !FDestDir)) {
            if (!upload)
                FDestDir = OpenDestinationDir(destination, sub);
            FLastSubPath = sub;
        }
        if (upload)
            Upload(path, "/" + sub, name);
        else
            CopyToDestination(path, FDestDir.Get(), name);
    } catch (const ETransferStopped&) {
        throw; // not sent, not failed: nothing to record
    } catch (const std::exception& e) {
        recordFailure();
        // The next file opens its directory again: this one may have been removed meanwhile.
        FDestDir.Reset();
        Log(LogError, Format(langtext::CopyFailed, name.c_str(), sub.c_str()) +
                          langtext::MessageSeparator + e.what());
        throw;
    } catch (...) {
        recordFailure();
        throw;
    }
    if (hooks_.SetLastFile)
        hooks_.SetLastFile(path, true, 2);
}

std::unique_ptr<TReadFile> TDestinationTransfer::OpenSource(const std::string& path) const {
    std::string dir = DirectoryOf(path);
    if (dir.empty())
        dir = path.starts_with('/') ? "/" : ".";
    TUniqueFd dirFd = OpenDirectoryBelow(SourceRoot.empty() ? dir : SourceRoot, dir);
    return std::make_unique<TReadFile>(dirFd.Get(), BaseNameOf(path));
}

// The steps called on their own (the console's connection test) open the path as given.
std::unique_ptr<TReadFile> TDestinationTransfer::OpenStepSource(const std::string& path) const {
    return FSourceBelowRoot ? OpenSource(path) : std::make_unique<TReadFile>(path);
}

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
                                             const std::string& name) {
    // Not flushed to disk, as a plain copy: readers still see the old file or the whole new
    // one, and a flush of the file and of its directory would cost several times the copy of
    // a small file. A stop ends a long copy as it ends an upload.
    CopyFileReplacing(*OpenStepSource(path), destDirFd, name, TFlush::WriteBack,
                      [this] { CheckStop(); });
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
