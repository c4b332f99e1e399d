/*
 * Encodes and decodes the manager's messages over its sockets: client requests and their answers,
 * service status reports, control codes, and pipe bind requests and replies. Everything is built
 * from little-endian 32-bit words and length-prefixed strings through TWireWriter and TWireReader.
 * A request, report or channel message starts with a header of magic, op and payload size. An
 * answer's header adds a result code before the size. Decoders check the header, read the fields
 * in the same order the matching encoder wrote them, and most end with ExpectEnd, so trailing
 * bytes make the message bad.
 */
#include "platform/svcmgr/svcmgr_proto.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/svcmgr/svcmgr_texts.h"

namespace svcproto {

namespace {

// The number of words TWireWriter::Status writes and TWireReader::Status reads; DecodeListPayload
// also uses it to bound a list's count.
constexpr size_t StatusFieldCount = 9;

// Client ops are those whose numbers lie from OpenManager through CheckAccount. An op in that
// range that DecodeRequest's switch does not handle still falls to its default and is refused.
bool IsClientOp(uint16_t op) {
    return op >= static_cast<uint16_t>(TOp::OpenManager) &&
           op <= static_cast<uint16_t>(TOp::CheckAccount);
}

// The size written here must equal the payload's byte count exactly, because ReadRequestHeader
// rejects any message whose size field differs from the bytes that follow.
void WriteHeader(TWireWriter& out, TOp op, uint32_t payloadSize) {
    out.U32(Magic);
    out.U32(static_cast<uint32_t>(op)); // op in the low 16 bits, reserved high bits zero
    out.U32(payloadSize);
}

// Checks the 12-byte header of a request or channel message and returns its op; the
// payload follows at RequestHeaderSize.
uint16_t ReadRequestHeader(const void* data, size_t size) {
    // The size is checked before reading, so the reader below never reads past the header even
    // when the message is short.
    if (size < RequestHeaderSize || size > MaxMessage)
        throw BadMessage();
    TWireReader in(data, RequestHeaderSize);
    if (in.U32() != Magic)
        throw BadMessage();
    uint32_t opField = in.U32();
    if (opField > 0xFFFF)
        throw BadMessage();
    // For example, a 20-byte message must declare 8 payload bytes; a message cut short or padded
    // fails here.
    if (in.U32() != size - RequestHeaderSize)
        throw BadMessage();
    return static_cast<uint16_t>(opField);
}

// Only valid after ReadRequestHeader has accepted the message, which guarantees the size is at
// least RequestHeaderSize.
TWireReader PayloadReader(const void* data, size_t size) {
    return TWireReader(static_cast<const unsigned char*>(data) + RequestHeaderSize,
                       size - RequestHeaderSize);
}

// A count (at most MaxAccountDirectories) and as many strings.
void WriteDirectories(TWireWriter& out, const std::vector<std::string>& directories) {
    // The writer refuses the same limit the reader enforces, so an overlong list fails locally
    // rather than at the manager.
    if (directories.size() > MaxAccountDirectories)
        throw Error(EINVAL, svctext::ErrBadRequest);
    out.U32(static_cast<uint32_t>(directories.size()));
    for (const std::string& directory : directories)
        out.Str(directory);
}

std::vector<std::string> ReadDirectories(TWireReader& in) {
    // The count is checked before any string is read, so a forged count cannot make the loop run
    // longer than the limit.
    uint32_t count = in.U32();
    if (count > MaxAccountDirectories)
        throw BadMessage();
    std::vector<std::string> directories;
    for (uint32_t i = 0; i < count; ++i)
        directories.push_back(in.Str());
    return directories;
}

std::string Frame(TOp op, const std::string& payload) {
    TWireWriter out;
    WriteHeader(out, op, static_cast<uint32_t>(payload.size()));
    return out.Data() + payload;
}

} // namespace

// Least significant byte first: 0x01020304 goes out as 04 03 02 01, matching TWireReader::U32.
void TWireWriter::U32(uint32_t value) {
    for (int i = 0; i < 4; ++i)
        data_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// No terminator is written; the 32-bit length alone bounds the string, and TWireReader::Str
// refuses embedded NUL bytes.
void TWireWriter::Str(const std::string& value) {
    U32(static_cast<uint32_t>(value.size()));
    data_ += value;
}

// The field order here must match TWireReader::Status. The signed exit code travels as its bit
// pattern: -1 goes as 0xFFFFFFFF and comes back as -1.
void TWireWriter::Status(const TServiceStatus& s) {
    U32(s.ServiceType);
    U32(s.CurrentState);
    U32(s.ControlsAccepted);
    U32(s.Win32ExitCode);
    U32(s.ServiceSpecificExitCode);
    U32(s.CheckPoint);
    U32(s.WaitHint);
    U32(s.ProcessId);
    U32(static_cast<uint32_t>(s.ProcessExitCode));
}

TWireReader::TWireReader(const void* data, size_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(size) {}

uint32_t TWireReader::U32() {
    // Comparing the remaining bytes instead of adding to pos_ cannot overflow, because pos_ only
    // grows by amounts already checked against size_.
    if (size_ - pos_ < 4)
        throw BadMessage();
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return value;
}

std::string TWireReader::Str() {
    uint32_t length = U32();
    // Both limits are checked before the copy. MaxString caps a single string, and the second test
    // stops a length that runs past the buffer.
    if (length > MaxString || length > size_ - pos_)
        throw BadMessage();
    std::string value(reinterpret_cast<const char*>(data_ + pos_), length);
    // With no embedded NUL, a decoded string passes through c_str() without being cut short.
    if (value.find('\0') != std::string::npos)
        throw BadMessage();
    pos_ += length;
    return value;
}

TServiceStatus TWireReader::Status() {
    uint32_t fields[StatusFieldCount];
    for (auto& field : fields)
        field = U32();
    TServiceStatus s;
    s.ServiceType = fields[0];
    s.CurrentState = fields[1];
    s.ControlsAccepted = fields[2];
    s.Win32ExitCode = fields[3];
    s.ServiceSpecificExitCode = fields[4];
    s.CheckPoint = fields[5];
    s.WaitHint = fields[6];
    s.ProcessId = fields[7];
    s.ProcessExitCode = static_cast<int32_t>(fields[8]);
    return s;
}

void TWireReader::ExpectEnd() const {
    if (pos_ != size_)
        throw BadMessage();
}

uint32_t MapServiceAccess(uint32_t access) {
    // Generic bits are replaced by the specific rights they stand for, and all other bits pass
    // through unchanged. For example, GENERIC_READ alone maps to query config, query status,
    // interrogate and enumerate dependents.
    uint32_t mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE)
        mapped |= SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        mapped |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                  SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL)
        mapped |= SERVICE_ALL_ACCESS;
    return mapped;
}

uint32_t MapManagerAccess(uint32_t access) {
    uint32_t mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE)
        mapped |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE)
        mapped |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL)
        mapped |= SC_MANAGER_ALL_ACCESS;
    return mapped;
}

// Any bit outside the everyone set makes the request an administrator's. For example,
// SERVICE_QUERY_STATUS alone gives false, and adding SERVICE_START gives true.
bool NeedsAdminForService(uint32_t mapped) {
    // Reading the configuration and status, listing dependents and interrogating are open
    // to everyone; everything else changes the service or its state.
    constexpr uint32_t everyone = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                  SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                  0x00020000; // READ_CONTROL
    return (mapped & ~everyone) != 0;
}

bool NeedsAdminForManager(uint32_t mapped) {
    constexpr uint32_t everyone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                  SC_MANAGER_QUERY_LOCK_STATUS | 0x00020000; // READ_CONTROL
    return (mapped & ~everyone) != 0;
}

// Every code other than stop, pause, continue and interrogate, unknown codes included, needs the
// user-defined control right.
uint32_t AccessForControl(uint32_t controlCode) {
    switch (controlCode) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
        return SERVICE_INTERROGATE;
    default:
        return SERVICE_USER_DEFINED_CONTROL;
    }
}

EOSError Error(int code, const std::string& text) {
    return EOSError(code, text);
}

EOSError BadMessage() {
    return EOSError(EBADMSG, svctext::ErrBadRequest);
}

// The first vsnprintf only measures, and it consumes its argument list, so it runs on a copy. The
// second call writes into a buffer with one extra byte for the terminator, which the final resize
// drops. A format that yields nothing, or a formatting error, gives an empty string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

std::string EncodeRequest(const TClientRequest& r) {
    TWireWriter p;
    switch (r.Op) {
    case TOp::OpenManager:
        p.U32(r.Access);
        break;
    case TOp::OpenService:
        p.Str(r.ServiceName);
        p.U32(r.Access);
        break;
    case TOp::QueryStatus:
    case TOp::QueryConfig:
    case TOp::Start:
    case TOp::Delete:
        p.Str(r.ServiceName);
        break;
    case TOp::ListServices:
        break;
    case TOp::Control:
        p.Str(r.ServiceName);
        p.U32(r.Control);
        break;
    case TOp::ChangeConfig:
        p.Str(r.ServiceName);
        p.U32(r.ChangeMask);
        p.Str(r.DisplayName);
        p.Str(r.BinaryPathName);
        p.Str(r.ServiceStartName);
        p.Str(r.Password);
        // The start type is sent only when the mask says it changes. DecodeRequest reads it under
        // the same test, so both sides agree on the layout.
        if (r.ChangeMask & ChangeStartType)
            p.U32(r.StartType);
        break;
    case TOp::CheckAccount:
        p.Str(r.ServiceName);
        p.Str(r.ServiceStartName);
        p.Str(r.Password);
        // An empty list writes nothing at all, which the decoder reads back as an empty list.
        if (!r.Directories.empty())
            WriteDirectories(p, r.Directories);
        break;
    case TOp::Create:
        p.Str(r.ServiceName);
        p.Str(r.DisplayName);
        p.Str(r.BinaryPathName);
        p.Str(r.ServiceStartName);
        p.Str(r.Password);
        p.U32(r.StartType);
        break;
    default:
        throw Error(EINVAL, svctext::ErrUnknownRequest);
    }
    // The complete frame is checked before it is built, so an oversized request never reaches the
    // socket.
    if (RequestHeaderSize + p.Data().size() > MaxMessage)
        throw Error(EMSGSIZE, svctext::ErrRequestTooLong);
    return Frame(r.Op, p.Data());
}

TClientRequest DecodeRequest(const void* data, size_t size) {
    uint16_t op = ReadRequestHeader(data, size);
    if (!IsClientOp(op))
        throw Error(EOPNOTSUPP, svctext::ErrUnknownRequest);
    TWireReader in = PayloadReader(data, size);
    TClientRequest r;
    r.Op = static_cast<TOp>(op);
    switch (r.Op) {
    case TOp::OpenManager:
        r.Access = in.U32();
        break;
    case TOp::OpenService:
        r.ServiceName = in.Str();
        r.Access = in.U32();
        break;
    case TOp::QueryStatus:
    case TOp::QueryConfig:
    case TOp::Start:
    case TOp::Delete:
        r.ServiceName = in.Str();
        break;
    case TOp::ListServices:
        break;
    case TOp::Control:
        r.ServiceName = in.Str();
        r.Control = in.U32();
        break;
    case TOp::ChangeConfig:
        r.ServiceName = in.Str();
        r.ChangeMask = in.U32();
        r.DisplayName = in.Str();
        r.BinaryPathName = in.Str();
        r.ServiceStartName = in.Str();
        r.Password = in.Str();
        // Unknown mask bits are refused before the start type is read, because the mask decides
        // whether that word is present.
        if ((r.ChangeMask & ~ChangeAll) != 0)
            throw BadMessage();
        if (r.ChangeMask & ChangeStartType)
            r.StartType = in.U32();
        break;
    case TOp::CheckAccount:
        r.ServiceName = in.Str();
        r.ServiceStartName = in.Str();
        r.Password = in.Str();
        if (!in.AtEnd()) // older clients send no directories
            r.Directories = ReadDirectories(in);
        break;
    case TOp::Create:
        r.ServiceName = in.Str();
        r.DisplayName = in.Str();
        r.BinaryPathName = in.Str();
        r.ServiceStartName = in.Str();
        r.Password = in.Str();
        // A request without a start type leaves StartType at its default in TClientRequest.
        if (!in.AtEnd())
            r.StartType = in.U32();
        break;
    default:
        throw Error(EOPNOTSUPP, svctext::ErrUnknownRequest);
    }
    // Every op ends here, so bytes left after the last field make the whole request bad.
    in.ExpectEnd();
    return r;
}

std::string EncodeAnswer(TOp op, int code, const std::string& payload) {
    TWireWriter out;
    out.U32(Magic);
    out.U32(static_cast<uint32_t>(op));
    out.U32(static_cast<uint32_t>(code));
    // An answer never outgrows a message: a list that would is cut by its producer, and an
    // error text is cut here.
    std::string body = payload;
    // Truncation keeps the header's size field equal to the bytes that actually follow, which
    // DecodeAnswer requires.
    if (AnswerHeaderSize + body.size() > MaxMessage)
        body.resize(MaxMessage - AnswerHeaderSize);
    out.U32(static_cast<uint32_t>(body.size()));
    return out.Data() + body;
}

TAnswer DecodeAnswer(const void* data, size_t size) {
    auto bad = [] { return Error(EBADMSG, svctext::ErrManagerBadAnswer); };
    if (size < AnswerHeaderSize || size > MaxMessage)
        throw bad();
    TWireReader in(data, AnswerHeaderSize);
    if (in.U32() != Magic)
        throw bad();
    uint32_t op = in.U32();
    uint32_t code = in.U32();
    // The code must fit in a non-negative int, so answer.Code below is never negative.
    if (op > 0xFFFF || code > 0x7FFFFFFF)
        throw bad();
    if (in.U32() != size - AnswerHeaderSize)
        throw bad();
    TAnswer answer;
    answer.Op = static_cast<TOp>(op);
    answer.Code = static_cast<int>(code);
    answer.Payload.assign(static_cast<const char*>(data) + AnswerHeaderSize,
                          size - AnswerHeaderSize);
    return answer;
}

void CheckAnswer(const TAnswer& answer) {
    if (answer.Code == 0)
        return;
    // The error text travels as the whole payload.
    std::string text = answer.Payload;
    // Only the text up to the first NUL is kept for the error.
    if (text.find('\0') != std::string::npos)
        text.resize(text.find('\0'));
    throw Error(answer.Code, text);
}

std::string EncodeStatusPayload(const TServiceStatus& status) {
    TWireWriter out;
    out.Status(status);
    return out.Data();
}

TServiceStatus DecodeStatusPayload(const std::string& payload) {
    TWireReader in(payload);
    TServiceStatus status = in.Status();
    in.ExpectEnd();
    return status;
}

std::string EncodeConfigPayload(const TServiceConfig& config) {
    TWireWriter out;
    out.Str(config.ServiceName);
    out.Str(config.DisplayName);
    out.Str(config.BinaryPathName);
    out.Str(config.ServiceStartName);
    out.U32(config.StartType);
    return out.Data();
}

TServiceConfig DecodeConfigPayload(const std::string& payload) {
    TWireReader in(payload);
    TServiceConfig config;
    config.ServiceName = in.Str();
    config.DisplayName = in.Str();
    config.BinaryPathName = in.Str();
    config.ServiceStartName = in.Str();
    if (!in.AtEnd()) // a manager that predates start types sends none
        config.StartType = in.U32();
    in.ExpectEnd();
    return config;
}

std::string EncodeListPayload(const std::vector<TServiceListEntry>& entries) {
    // Entries that would not fit into one answer are left out; the count says how many came.
    std::string body;
    uint32_t count = 0;
    for (const auto& entry : entries) {
        TWireWriter one;
        one.Str(entry.ServiceName);
        one.Str(entry.DisplayName);
        one.Status(entry.Status);
        // The 4 counts the leading count word. The loop stops at the first entry that does not
        // fit, so later entries are dropped even if they are smaller.
        if (AnswerHeaderSize + 4 + body.size() + one.Data().size() > MaxMessage)
            break;
        body += one.Data();
        ++count;
    }
    TWireWriter out;
    out.U32(count);
    return out.Data() + body;
}

std::vector<TServiceListEntry> DecodeListPayload(const std::string& payload) {
    TWireReader in(payload);
    uint32_t count = in.U32();
    // Each entry takes at least nine status words, so a count above this could not fit in any
    // message. It is refused before the loop starts.
    if (count > MaxMessage / (4 * StatusFieldCount))
        throw Error(EBADMSG, svctext::ErrManagerBadAnswer);
    std::vector<TServiceListEntry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        TServiceListEntry entry;
        entry.ServiceName = in.Str();
        entry.DisplayName = in.Str();
        entry.Status = in.Status();
        entries.push_back(std::move(entry));
    }
    in.ExpectEnd();
    return entries;
}

std::string EncodeDirectoriesPayload(const std::vector<std::string>& directories) {
    TWireWriter out;
    WriteDirectories(out, directories);
    return out.Data();
}

std::vector<std::string> DecodeDirectoriesPayload(const std::string& payload) {
    // An empty payload means no directories; it is not treated as a malformed count.
    if (payload.empty())
        return {};
    try {
        TWireReader in(payload);
        std::vector<std::string> directories = ReadDirectories(in);
        in.ExpectEnd();
        return directories;
    } catch (const EOSError&) {
        // Any decoding failure is reported as a bad answer from the manager, since the manager
        // produced this payload.
        throw Error(EBADMSG, svctext::ErrManagerBadAnswer);
    }
}

std::string EncodeStatusReport(const TServiceStatus& status) {
    return Frame(TOp::StatusReport, EncodeStatusPayload(status));
}

TServiceStatus DecodeStatusReport(const void* data, size_t size) {
    // A channel message of another op is refused here, so its payload is never read as a status.
    if (ReadRequestHeader(data, size) != static_cast<uint16_t>(TOp::StatusReport))
        throw BadMessage();
    TWireReader in = PayloadReader(data, size);
    TServiceStatus status = in.Status();
    in.ExpectEnd();
    return status;
}

std::string EncodeControlCode(uint32_t code) {
    TWireWriter p;
    p.U32(code);
    return Frame(TOp::ControlCode, p.Data());
}

uint32_t DecodeControlCode(const void* data, size_t size) {
    if (ReadRequestHeader(data, size) != static_cast<uint16_t>(TOp::ControlCode))
        throw BadMessage();
    TWireReader in = PayloadReader(data, size);
    uint32_t code = in.U32();
    in.ExpectEnd();
    return code;
}

// Lets a receiver learn which op a channel message carries before choosing the decoder that checks
// it fully.
uint16_t ChannelOp(const void* data, size_t size) {
    return ReadRequestHeader(data, size);
}

std::string EncodePipeBind(const std::string& pipeName, uint32_t mode) {
    TWireWriter p;
    p.Str(pipeName);
    p.U32(mode);
    return Frame(TOp::PipeBind, p.Data());
}

void DecodePipeBind(const void* data, size_t size, std::string& pipeName, uint32_t& mode) {
    if (ReadRequestHeader(data, size) != static_cast<uint16_t>(TOp::PipeBind))
        throw BadMessage();
    TWireReader in = PayloadReader(data, size);
    pipeName = in.Str();
    mode = in.U32();
    in.ExpectEnd();
}

std::string EncodePipeBound(int code, const std::string& text) {
    TWireWriter p;
    p.U32(static_cast<uint32_t>(code));
    // The text is cut to 1024 bytes, keeping the reply small whatever error text the manager
    // produced.
    p.Str(text.substr(0, 1024));
    return Frame(TOp::PipeBound, p.Data());
}

void DecodePipeBound(const void* data, size_t size, int& code, std::string& text) {
    if (ReadRequestHeader(data, size) != static_cast<uint16_t>(TOp::PipeBound))
        throw BadMessage();
    TWireReader in = PayloadReader(data, size);
    // The code comes back from its unsigned wire form, so a code written as a negative int is
    // restored unchanged.
    code = static_cast<int>(in.U32());
    text = in.Str();
    in.ExpectEnd();
}

} // namespace svcproto
