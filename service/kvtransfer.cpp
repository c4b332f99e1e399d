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

std::string DefaultDetailedLogPath() {
    std::string dir = ProgramDir();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + langtext::DetailedLogFileName;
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

} // namespace

// ---- free helpers ----

ETransferStopped::ETransferStopped() : EFileNotTried(langtext::TransferStopped) {}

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

void TDestinationTransfer::Prepare(const TTransportConfig& config, int destIndex) {
    Finish();
    config_ = &config;
    destIndex_ = destIndex;
    FLastSubPath.clear();
    FTempsChecked.clear();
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
        const std::string destDir = destination + "/" + sub;
        if (sub != FLastSubPath || (!upload && !FDestDir)) {
            if (!upload) {
                FDestDir = OpenDestinationDir(destination, sub);
                RemoveStaleTemporaries(destDir, FDestDir.Get());
            }
            FLastSubPath = sub;
        }
        if (upload)
            Upload(path, "/" + sub, name);
        else
            CopyToDestination(path, FDestDir.Get(), name, destDir + "/" + name);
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
