// Message layer, registry files and logon account names of the service manager.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/svcmgr/svcmgr_launch.h"
#include "platform/svcmgr/svcmgr_logon.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_registry.h"
#include "tests/support/errorcode.h"
#include "tests/support/tempdir.h"

using namespace svcproto;

namespace {

// Runs DecodeRequest on the bytes and returns the code of the EOSError it throws, as caught by
// ErrorCodeOf; a decode that succeeds yields 0, which is what the truncation test compares
// against.
int DecodeError(const std::string& bytes) {
    return ErrorCodeOf([&] { DecodeRequest(bytes.data(), bytes.size()); });
}

// Base request for most tests: a ChangeConfig whose mask selects both the start name and the
// password, so both strings go on the wire. The backslash in the account and the '=' and space in
// the password must come back byte for byte.
TClientRequest FullChange() {
    TClientRequest r;
    r.Op = TOp::ChangeConfig;
    r.ServiceName = "KelvardSvc";
    r.ChangeMask = ChangeStartName | ChangePassword;
    r.ServiceStartName = ".\\alice";
    r.Password = "p=w d";
    return r;
}

} // namespace

TEST(SvcMgrProto, EveryRequestSurvivesTheRoundTrip) {
    // Each op from 1 to 10 is taken to be a known TOp; an unknown one would make DecodeRequest
    // throw, as op 99 does further down.
    for (uint16_t op = 1; op <= 10; ++op) {
        TClientRequest r = FullChange();
        r.Op = static_cast<TOp>(op);
        r.Access = 0x80000004;
        r.Control = 4;
        r.DisplayName = "Display";
        r.BinaryPathName = "/opt/x";
        std::string bytes = EncodeRequest(r);
        TClientRequest back = DecodeRequest(bytes.data(), bytes.size());
        EXPECT_EQ(back.Op, r.Op);
        // OpenManager and ListServices are left out of the name check, so their requests need not
        // carry the service name back.
        if (r.Op != TOp::OpenManager && r.Op != TOp::ListServices) {
            EXPECT_EQ(back.ServiceName, "KelvardSvc");
        }
    }
    // The change fields are compared only for the ChangeConfig request itself, not for the other
    // ops of the loop.
    std::string bytes = EncodeRequest(FullChange());
    TClientRequest back = DecodeRequest(bytes.data(), bytes.size());
    EXPECT_EQ(back.ChangeMask, ChangeStartName | ChangePassword);
    EXPECT_EQ(back.ServiceStartName, ".\\alice");
    EXPECT_EQ(back.Password, "p=w d");
}

TEST(SvcMgrProto, AccountCheckCarriesItsDirectoriesAndOlderRequestsStillDecode) {
    TClientRequest r = FullChange();
    r.Op = TOp::CheckAccount;
    // This older form is also the base of the hand-built message further down.
    std::string older = EncodeRequest(r); // without directories, as older clients send it
    EXPECT_TRUE(DecodeRequest(older.data(), older.size()).Directories.empty());
    // The empty middle entry must survive as an empty string, in its place, both inside a request
    // and in the separate payload form.
    r.Directories = {"/srv/export", "", "/dest"};
    std::string bytes = EncodeRequest(r);
    EXPECT_EQ(DecodeRequest(bytes.data(), bytes.size()).Directories, r.Directories);
    EXPECT_EQ(DecodeDirectoriesPayload(EncodeDirectoriesPayload(r.Directories)), r.Directories);
    // An empty payload must read as an empty list, not as an error.
    EXPECT_TRUE(DecodeDirectoriesPayload("").empty()); // an older manager's answer
    // More than 128 are neither sent nor taken.
    r.Directories.assign(MaxAccountDirectories + 1, "/d");
    // The encoder refuses MaxAccountDirectories + 1 entries with EINVAL before anything is sent.
    EXPECT_EQ(ErrorCodeOf([&] { EncodeRequest(r); }), EINVAL);
    // The hand-built message keeps the first 8 header bytes of the older request, then a new
    // payload length, the older payload and an appended directory count of MaxAccountDirectories +
    // 1. The length is the older payload size plus the 4 bytes of the count: a payload of P bytes
    // is declared as P + 4. The count is over the limit, and decoding must fail with EBADMSG.
    TWireWriter tooMany;
    tooMany.U32(MaxAccountDirectories + 1);
    std::string header = older.substr(0, 8);
    TWireWriter length;
    length.U32(static_cast<uint32_t>(older.size() - RequestHeaderSize + 4));
    EXPECT_EQ(
        DecodeError(header + length.Data() + older.substr(RequestHeaderSize) + tooMany.Data()),
        EBADMSG);
}

TEST(SvcMgrProto, RejectsEveryTruncationAndAnyExtraByte) {
    // Each prefix of a valid request, from 0 bytes up to one short of its size, must fail with
    // some nonzero code; the code may differ with where the cut falls. One byte past a complete
    // request gives EBADMSG, so the decoder must account for the whole buffer.
    std::string bytes = EncodeRequest(FullChange());
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_NE(DecodeError(bytes.substr(0, size)), 0) << "size " << size;
    EXPECT_EQ(DecodeError(bytes + "x"), EBADMSG);
}

TEST(SvcMgrProto, RejectsBadHeadersAndFields) {
    std::string good = EncodeRequest(FullChange());
    // Byte 0 belongs to the magic; flipping its lowest bit is enough for EBADMSG.
    std::string badMagic = good;
    badMagic[0] ^= 1;
    EXPECT_EQ(DecodeError(badMagic), EBADMSG);
    std::string reservedBits = good;
    // Byte 6 holds bits that must stay zero; setting one fails the header.
    reservedBits[6] = 1;
    EXPECT_EQ(DecodeError(reservedBits), EBADMSG);
    std::string unknownOp = good;
    // Byte 4 carries the op code; 99 is no known op and gets EOPNOTSUPP, a code distinct from the
    // malformed cases.
    unknownOp[4] = 99;
    EXPECT_EQ(DecodeError(unknownOp), EOPNOTSUPP);
    // A string length that points past the end of the message.
    std::string longString = good;
    // The second payload byte lies in the first string's length field; raising it to 0x7F makes
    // that length exceed the bytes left.
    longString[RequestHeaderSize + 1] = 0x7F;
    EXPECT_EQ(DecodeError(longString), EBADMSG);
    // A change mask with unknown bits.
    TClientRequest r = FullChange();
    r.ChangeMask = 0x20;
    // The encoder writes the unknown mask bit without complaint; only the decoder rejects it.
    std::string mask = EncodeRequest(r);
    EXPECT_EQ(DecodeError(mask), EBADMSG);
    // A NUL inside a name.
    r = FullChange();
    r.ServiceName = std::string("Kel\0vard", 8);
    // The same split holds for an embedded NUL: the 8-byte name is encoded as given and refused on
    // decode.
    std::string nul = EncodeRequest(r);
    EXPECT_EQ(DecodeError(nul), EBADMSG);
}

TEST(SvcMgrProto, TooLongRequestsAreNotBuilt) {
    TClientRequest r;
    r.Op = TOp::Create;
    // All five strings are MaxString long, and together they are too much for one message; the
    // encoder must throw EOSError with EMSGSIZE instead of building it.
    r.ServiceName = std::string(MaxString, 'a');
    r.DisplayName = r.BinaryPathName = r.ServiceStartName = r.Password = r.ServiceName;
    try {
        EncodeRequest(r);
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Code, EMSGSIZE);
    }
}

TEST(SvcMgrProto, AnswersCarryStatusOrErrorText) {
    TServiceStatus s;
    s.CurrentState = SERVICE_STOP_PENDING;
    s.CheckPoint = 7;
    s.WaitHint = 10000;
    s.ProcessExitCode = -1;
    // A stop-pending status with checkpoint, wait hint and a negative process exit code must come
    // back equal through both the answer wrapper and the status payload.
    std::string bytes = EncodeAnswer(TOp::QueryStatus, 0, EncodeStatusPayload(s));
    TAnswer answer = DecodeAnswer(bytes.data(), bytes.size());
    EXPECT_EQ(DecodeStatusPayload(answer.Payload), s);

    // A nonzero code turns the payload into error text: CheckAnswer throws EOSError carrying that
    // code and that text.
    bytes = EncodeAnswer(TOp::Start, ERROR_SERVICE_LOGON_FAILED, "logon failure");
    answer = DecodeAnswer(bytes.data(), bytes.size());
    try {
        CheckAnswer(answer);
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Code, ERROR_SERVICE_LOGON_FAILED);
        EXPECT_STREQ(e.what(), "logon failure");
    }
    // An answer one byte short is refused by DecodeAnswer itself, before CheckAnswer is reached.
    std::string cut = bytes.substr(0, bytes.size() - 1);
    EXPECT_THROW(DecodeAnswer(cut.data(), cut.size()), EOSError);
}

TEST(SvcMgrProto, ListThatWouldOverflowAMessageIsCut) {
    // 400 entries with 100-character names and display names hold at least 400 × 200 = 80,000
    // characters. The encoder keeps only as many entries as let the answer header plus payload fit
    // MaxMessage; the bounds check that it keeps more than 10 but not all.
    std::vector<TServiceListEntry> many(400, {std::string(100, 'n'), std::string(100, 'd'), {}});
    std::string payload = EncodeListPayload(many);
    EXPECT_LE(AnswerHeaderSize + payload.size(), MaxMessage);
    auto back = DecodeListPayload(payload);
    EXPECT_GT(back.size(), 10u);
    EXPECT_LT(back.size(), many.size());
}

TEST(SvcMgrProto, ChannelMessagesAreNotTakenForEachOther) {
    // A status report and a control code are both channel messages; each decoder must refuse the
    // other kind instead of reading it as its own.
    TServiceStatus s;
    s.CurrentState = SERVICE_RUNNING;
    std::string report = EncodeStatusReport(s);
    std::string control = EncodeControlCode(SERVICE_CONTROL_STOP);
    EXPECT_EQ(DecodeStatusReport(report.data(), report.size()), s);
    EXPECT_EQ(DecodeControlCode(control.data(), control.size()), SERVICE_CONTROL_STOP);
    EXPECT_THROW(DecodeControlCode(report.data(), report.size()), EOSError);
    EXPECT_THROW(DecodeStatusReport(control.data(), control.size()), EOSError);
    // A channel message is no client request.
    EXPECT_EQ(DecodeError(control), EOPNOTSUPP);
}

TEST(SvcMgrAccess, GenericRightsAndWhoNeedsRoot) {
    // Generic read does not map to start, generic execute does map to stop. Rights that only query
    // status or interrogate need no root; sets holding start, stop or delete do.
    EXPECT_EQ(MapServiceAccess(GENERIC_READ) & SERVICE_START, 0u);
    EXPECT_NE(MapServiceAccess(GENERIC_EXECUTE) & SERVICE_STOP, 0u);
    EXPECT_FALSE(NeedsAdminForService(MapServiceAccess(GENERIC_READ)));
    EXPECT_FALSE(NeedsAdminForService(SERVICE_QUERY_STATUS | SERVICE_INTERROGATE));
    EXPECT_TRUE(NeedsAdminForService(SERVICE_START));
    EXPECT_TRUE(NeedsAdminForService(SERVICE_STOP | SERVICE_QUERY_STATUS));
    EXPECT_TRUE(NeedsAdminForService(0x37)); // the console's rights check before a restart
    EXPECT_TRUE(NeedsAdminForService(SERVICE_DELETE));
    // On the manager, mapped generic read needs no root, while creating services and mapped
    // generic write both do.
    EXPECT_FALSE(NeedsAdminForManager(MapManagerAccess(GENERIC_READ)));
    EXPECT_TRUE(NeedsAdminForManager(SC_MANAGER_CREATE_SERVICE));
    EXPECT_TRUE(NeedsAdminForManager(MapManagerAccess(GENERIC_WRITE)));
    // A control code maps to the single right its caller must hold.
    EXPECT_EQ(AccessForControl(SERVICE_CONTROL_STOP), SERVICE_STOP);
    EXPECT_EQ(AccessForControl(SERVICE_CONTROL_INTERROGATE), SERVICE_INTERROGATE);
}

TEST(SvcMgrRegistry, NamesThatCouldEscapeTheDirectoryAreRefused) {
    // Refused names: empty, with a slash or backslash, with a space or tab, and non-ASCII. '..'
    // passes this check; leading dots are held back only by ValidateNewServiceName. 257 characters
    // are over the limit.
    for (const char* bad : {"", "a/b", "..\\x", "a b", "tab\t", "é"})
        EXPECT_THROW(ValidateServiceName(bad), EOSError) << bad;
    EXPECT_NO_THROW(ValidateServiceName(".."));
    EXPECT_NO_THROW(ValidateServiceName("KelvardSvc"));
    EXPECT_THROW(ValidateServiceName(std::string(257, 'a')), EOSError);
    // The other fields have checks of their own: a relative binary path is refused, and so are
    // line breaks in password and display name.
    EXPECT_THROW(ValidateBinaryPath("relative/prog"), EOSError);
    EXPECT_THROW(ValidatePassword("line\nbreak"), EOSError);
    EXPECT_THROW(ValidateDisplayName("a\rb"), EOSError);
}

TEST(SvcMgrRegistry, FilesAreWrittenPrivateAndReadBack) {
    // After Save the service directory must have mode 0700 and the service file 0600, as the file
    // holds the password.
    TempDir dir;
    TServiceRegistry registry(dir.File("services"));
    registry.Prepare();
    TRegisteredService s{
        "KelvardSvc",         "Display = name",          "/opt/kv/svc", ".\\alice", "p=ss",
        SERVICE_DEMAND_START, {"KvInfo", "Kv.Control-1"}};
    registry.Save(s);
    struct stat st;
    // The file name is the service name in lower case.
    ASSERT_EQ(stat(registry.FilePath("kelvardsvc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(registry.Directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Two files the loader must skip and report: one with a relative binary path, and renamed.svc,
    // whose content names KelvardSvc instead. Only the saved service loads, with '=' and spaces in
    // its values and its pipe list intact, and each rejected file adds one problem.
    WriteTextFile(dir.File("services/broken.svc"), "Name=broken\nBinaryPath=relative\n");
    WriteTextFile(dir.File("services/renamed.svc"), TServiceRegistry::Serialize(s));
    std::vector<std::string> problems;
    auto loaded = registry.LoadAll(problems);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].DisplayName, "Display = name");
    EXPECT_EQ(loaded[0].Password, "p=ss");
    EXPECT_EQ(loaded[0].Pipes, (std::vector<std::string>{"KvInfo", "Kv.Control-1"}));
    EXPECT_EQ(problems.size(), 2u);

    // Remove takes the name in any letter case and deletes the lower-case file.
    registry.Remove("KELVARDSVC");
    EXPECT_FALSE(FileExists(registry.FilePath("KelvardSvc")));
}

TEST(SvcMgrRegistry, StartTypesTravelAndOlderFormsStillRead) {
    TempDir dir;
    TServiceRegistry registry(dir.File("services"));
    registry.Prepare();
    // Two saved services with explicit start types, one file without a StartType key and one with
    // an unknown value. The keyless file loads as demand start; the unknown value is reported and
    // that service is not loaded, so the map holds three names.
    registry.Save({"Auto", "", "/opt/kv/svc", ".\\LocalSystem", "", SERVICE_AUTO_START, {}});
    registry.Save({"Off", "", "/opt/kv/svc", ".\\LocalSystem", "", SERVICE_DISABLED, {}});
    WriteTextFile(dir.File("services/old.svc"), "Name=Old\nBinaryPath=/opt/kv/svc\n");
    WriteTextFile(dir.File("services/odd.svc"), "Name=Odd\nBinaryPath=/x\nStartType=boot\n");
    std::vector<std::string> problems;
    std::map<std::string, uint32_t> types;
    for (const auto& s : registry.LoadAll(problems))
        types[s.Name] = s.StartType;
    EXPECT_EQ(types, (std::map<std::string, uint32_t>{{"Auto", SERVICE_AUTO_START},
                                                      {"Off", SERVICE_DISABLED},
                                                      {"Old", SERVICE_DEMAND_START}}));
    EXPECT_EQ(problems.size(), 1u); // the unknown start type

    // A Create without the start type (an older client) is on demand; ChangeConfig carries
    // one only when its mask says so.
    TClientRequest create;
    create.Op = TOp::Create;
    create.ServiceName = "S";
    create.StartType = SERVICE_AUTO_START;
    // A Create carries the start type as its last 4 bytes. Dropping them and lowering the payload
    // length byte at offset 8 by 4 rebuilds the older form, which must decode as demand start.
    std::string bytes = EncodeRequest(create);
    EXPECT_EQ(DecodeRequest(bytes.data(), bytes.size()).StartType, SERVICE_AUTO_START);
    std::string older = bytes.substr(0, bytes.size() - 4);
    older[8] = static_cast<char>(older[8] - 4); // payload length
    EXPECT_EQ(DecodeRequest(older.data(), older.size()).StartType, SERVICE_DEMAND_START);
    TClientRequest change;
    // ChangeConfig writes the start type only when ChangeStartType is in the mask: with another
    // mask the same request is exactly 4 bytes shorter.
    change.Op = TOp::ChangeConfig;
    change.ServiceName = "S";
    change.ChangeMask = ChangeStartType;
    change.StartType = SERVICE_DISABLED;
    bytes = EncodeRequest(change);
    EXPECT_EQ(DecodeRequest(bytes.data(), bytes.size()).StartType, SERVICE_DISABLED);
    change.ChangeMask = ChangeDisplayName;
    std::string withoutType = EncodeRequest(change);
    EXPECT_EQ(withoutType.size() + 4, bytes.size());

    // The config payload carries the start type as well.
    TServiceConfig config{"S", "D", "/p", "acct", SERVICE_DISABLED};
    EXPECT_EQ(DecodeConfigPayload(EncodeConfigPayload(config)).StartType, SERVICE_DISABLED);
}

TEST(SvcMgrRegistry, NewNamesMustMakeAFileTheManagerLoadsAgain) {
    // New names are held to stricter rules than loaded ones: a leading dot is refused, also for
    // '.' alone, and 252 characters are one too many while 251 pass. With the four characters of
    // '.svc', 251 gives a 255-character file name. Dots further on are fine.
    for (const std::string& bad : {std::string(".hidden"), std::string("."), std::string(252, 'n')})
        EXPECT_EQ(ErrorCodeOf([&] { ValidateNewServiceName(bad); }), EINVAL) << bad;
    EXPECT_NO_THROW(ValidateNewServiceName(std::string(251, 'n')));
    EXPECT_NO_THROW(ValidateNewServiceName("a.b."));
    // The refusal text must name the leading dot; the check only runs if the call throws.
    try {
        ValidateNewServiceName(".hidden");
    } catch (const EOSError& e) {
        EXPECT_NE(std::string(e.what()).find("begin with \".\""), std::string::npos);
    }
}

TEST(SvcMgrLogon, AccountNames) {
    // '.\LocalSystem' in any letter case, and the empty name, mean the local system account.
    // Otherwise the part after a backslash is the user name, whatever precedes it, and a name
    // without a backslash is used whole.
    EXPECT_TRUE(ParseLogonAccount(".\\LocalSystem").LocalSystem);
    EXPECT_TRUE(ParseLogonAccount(".\\localsystem").LocalSystem);
    EXPECT_TRUE(ParseLogonAccount("").LocalSystem);
    TLogonAccount user = ParseLogonAccount(".\\alice");
    EXPECT_FALSE(user.LocalSystem);
    EXPECT_EQ(user.UserName, "alice");
    EXPECT_EQ(ParseLogonAccount("PC42\\bob").UserName, "bob");
    EXPECT_EQ(ParseLogonAccount("carol").UserName, "carol");
}

TEST(SvcMgrLogon, BlankPasswordsAndUnknownUsersAreRefused) {
    // A blank password is refused with a reason in why; a user that does not exist is refused as
    // well.
    std::string why;
    EXPECT_FALSE(CheckLogonPassword("root", "", why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(CheckLogonPassword("no-such-user-kv", "secret", why));
}

TEST(SvcMgrLaunch, ReportOfTheChild) {
    // An empty report means the child started the program. Otherwise it holds a 32-bit code and a
    // string, both returned with Ok false.
    EXPECT_TRUE(ParseLaunchReport("").Ok);
    TWireWriter w;
    w.U32(ERROR_SERVICE_LOGON_FAILED);
    w.Str("bad password");
    TLaunchResult failed = ParseLaunchReport(w.Data());
    EXPECT_FALSE(failed.Ok);
    EXPECT_EQ(failed.Code, ERROR_SERVICE_LOGON_FAILED);
    EXPECT_EQ(failed.Text, "bad password");
    // A cut report still counts as a failure, never as a running program.
    TLaunchResult cut = ParseLaunchReport(w.Data().substr(0, 6));
    EXPECT_FALSE(cut.Ok);
    EXPECT_EQ(cut.Code, ERROR_PROCESS_ABORTED);
}
