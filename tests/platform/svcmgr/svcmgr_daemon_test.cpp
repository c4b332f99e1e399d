// The manager itself: registry, rights, logon accounts, the administrator's client, the
// service program's switches, and requests that are malformed or never finished.
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/namedpipe.h"
#include "platform/svcmgr/svcmgr_cli.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcroot.h"
#include "tests/platform/svcmgr/svcmgr_test_helpers.h"
#include "tests/support/forked.h"
#include "tests/support/peeraccount.h"

using std::chrono::milliseconds;
using svcproto::TOp;

namespace {

// Runs argv to its end with output and errors in `log`; as `nobody` when asked.
int RunProgram(const std::vector<std::string>& argv, const std::string& log,
               bool asNobody = false) {
    // Each failure before exec returns its own status, 250 for the log, 251 for dropping rights
    // and 252 for execv, so a wrong status shows which step failed rather than what the program
    // did.
    return RunForked([&] {
        // Standard output and errors share one truncated file, so each run replaces the previous
        // run's text and the tests can compare the whole log after every call.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            return 250;
        // The log is opened before rights are dropped, so creating it does not depend on what the
        // dropped account may write.
        if (asNobody && !DropRootRights())
            return 251;
        // execv wants a null-terminated array of non-const char pointers; they point into the
        // caller's strings, which outlive the call because argv is taken by reference.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a full path; the next line is reached only
        // when execv failed.
        execv(args[0], args.data());
        return 252;
    });
}

// A raw client connection to the manager's socket.
class RawClient {
public:
    // A blocking SOCK_SEQPACKET connection keeps message boundaries, so each Send is one request
    // and each recv takes exactly one answer; construction throws when nothing listens on the
    // socket.
    RawClient() {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = SvcMgrSocketPath();
        // The zero-initialised address leaves a terminating NUL after the copied path as long as
        // the path is shorter than sun_path.
        std::copy(path.begin(), path.end(), address.sun_path);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
    }
    // Closing ends this connection; the tests replace the whole object to reconnect after the
    // manager hung up.
    ~RawClient() { close(fd_); }
    // MSG_NOSIGNAL turns a send on a connection the manager closed into a failed call instead of
    // SIGPIPE, and only a send of the whole message counts as success.
    bool Send(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The answer's error code; -1 when the manager closed the connection, -2 on timeout.
    int Receive(int timeoutMs = 2000) {
        // Polling first means a manager that never answers gives -2 after the timeout instead of a
        // recv that blocks for ever.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return -2;
        // With SOCK_SEQPACKET an answer longer than this buffer would be cut to MaxMessage bytes.
        char buffer[svcproto::MaxMessage];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // Zero means the manager closed the connection; an error such as a reset is folded into
        // the same -1.
        if (got <= 0)
            return -1;
        return svcproto::DecodeAnswer(buffer, static_cast<size_t>(got)).Code;
    }

private:
    // The connected socket, owned by this object and closed by the destructor.
    int fd_;
};

// Encodes a request as the client library would, but always with full service access, so the
// manager's own rules, not the access mask, decide the answer; name and code default for
// operations that ignore them.
std::string Request(TOp op, const std::string& name = "", uint32_t code = 0) {
    svcproto::TClientRequest r;
    r.Op = op;
    r.ServiceName = name;
    r.Control = code;
    r.Access = SERVICE_ALL_ACCESS;
    return svcproto::EncodeRequest(r);
}

} // namespace

// Names compare without case: "KV" clashes with "Kv" and "kv" opens it, yet ServiceName() keeps
// the case given at creation; a name with a slash or a relative program path gets EINVAL.
TEST_F(SvcMgrTest, RegistryAndErrorsOfTheClientLibrary) {
    TScManager manager = TScManager::Open("", SC_MANAGER_ALL_ACCESS);
    EXPECT_EQ(ErrorCodeOf([&] { manager.OpenService("Missing", SERVICE_QUERY_STATUS); }),
              ERROR_SERVICE_DOES_NOT_EXIST);
    Install("Kv");
    EXPECT_EQ(ErrorCodeOf([&] { Install("KV"); }), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(ErrorCodeOf([&] { manager.CreateService("a/b", "", 0, "/bin/true", "", ""); }),
              EINVAL);
    EXPECT_EQ(ErrorCodeOf([&] { manager.CreateService("Rel", "", 0, "bin/true", "", ""); }),
              EINVAL);

    TScService service = manager.OpenService("kv", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    EXPECT_EQ(service.ServiceName(), "Kv");
    TServiceConfig config = service.QueryConfig();
    EXPECT_EQ(config.DisplayName, "Display Kv");
    EXPECT_EQ(config.BinaryPathName, TestServiceProgram());
    EXPECT_EQ(config.ServiceStartName, LocalSystemAccount);
    TServiceStatus s = service.QueryStatus();
    EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
    // A service that never ran reports -1, which keeps "never exited" apart from a real exit
    // status of 0.
    EXPECT_EQ(s.ProcessExitCode, -1);
    // A handle opened for queries does not start or stop.
    EXPECT_EQ(ErrorCodeOf([&] { service.Start(); }), EACCES);
    // Interrogating a stopped service fails as not active, while the shutdown control is refused
    // outright with EINVAL.
    EXPECT_EQ(ErrorCodeOf([&] { Open("Kv").Control(SERVICE_CONTROL_INTERROGATE); }),
              ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(ErrorCodeOf([&] { Open("Kv").Control(SERVICE_CONTROL_SHUTDOWN); }), EINVAL);

    // Deleted through a second handle; the first handle still exists, but every query on it then
    // fails as if the service were unknown.
    Open("Kv").Delete();
    EXPECT_EQ(ErrorCodeOf([&] { service.QueryStatus(); }), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(manager.ListServices().empty());
}

TEST_F(SvcMgrTest, UnknownRemotePcFailsQuicklyAndOwnNameIsThisPc) {
    // An SSH config of /dev/null gives no host settings, so the unknown name under the reserved
    // .invalid domain must fail with ERROR_BAD_NETPATH in under 2 s.
    setenv("SVCMGR_SSH_CONFIG", "/dev/null", 1);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCodeOf([] { TScManager::Open("\\\\OTHER-PC-KV.invalid", GENERIC_READ); }),
              ERROR_BAD_NETPATH);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(2000));
    unsetenv("SVCMGR_SSH_CONFIG");
    // The zeroed buffer and the size one short keep the name NUL-terminated even if gethostname
    // truncates it; "\\\\" plus this host and the empty name both open the local manager.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_TRUE(TScManager::Open(std::string("\\\\") + host, GENERIC_READ).IsOpen());
    EXPECT_TRUE(TScManager::Open("", GENERIC_READ).IsOpen());
}

// After the stop and start the registry comes back from files under Root()/services, named by the
// lower-cased service name plus .svc, with the changed account kept.
TEST_F(SvcMgrTest, ManagerRestartKeepsTheRegistry) {
    Install("First");
    Install("Second");
    std::string account = ".\\someone";
    std::string password = "s3cret";
    Open("Second").ChangeConfig(nullptr, nullptr, &account, &password);
    EXPECT_EQ(manager_.Stop(), 0);
    manager_.Start();
    auto list = TScManager::Open("", GENERIC_READ).ListServices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ServiceName, "First");
    EXPECT_EQ(list[1].ServiceName, "Second");
    EXPECT_EQ(list[1].DisplayName, "Display Second");
    EXPECT_EQ(Open("Second").QueryConfig().ServiceStartName, account);
    struct stat st;
    ASSERT_EQ(stat((manager_.Root() + "/services/second.svc").c_str(), &st), 0);
    // Mode 0600 matters because the file holds the password as plain text, as the next check
    // shows.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadTextFile(manager_.Root() + "/services/second.svc").find("Password=s3cret"),
              std::string::npos);
    // Back to LocalSystem: the stored password goes.
    std::string local = ".\\LocalSystem";
    // A password is passed here too, yet switching to LocalSystem leaves an empty Password= line.
    Open("Second").ChangeConfig(nullptr, nullptr, &local, &password);
    EXPECT_NE(ReadTextFile(manager_.Root() + "/services/second.svc").find("Password=\n"),
              std::string::npos);
}

// As nobody, the command-line tool exits 1 with "Permission denied" for stop and start, while
// query and list still succeed.
TEST_F(SvcMgrTest, OnlyRootStartsStopsAndChanges) {
    Install("Guarded");
    Open("Guarded").Start();
    AwaitState("Guarded", SERVICE_RUNNING);
    std::string log = TestDir() + "/nobody.log";
    auto svcmgrAsNobody = [&](const std::string& command) {
        return RunProgram({SvcMgrProgram(), command, "Guarded"}, log, true);
    };
    EXPECT_EQ(svcmgrAsNobody("stop"), 1);
    EXPECT_NE(ReadTextFile(log).find("Permission denied"), std::string::npos) << ReadTextFile(log);
    EXPECT_EQ(svcmgrAsNobody("start"), 1);
    EXPECT_NE(ReadTextFile(log).find("Permission denied"), std::string::npos);
    EXPECT_EQ(svcmgrAsNobody("query"), 0);
    // Only the first 19 characters are compared, since the query output goes on past its first
    // line.
    EXPECT_EQ(ReadTextFile(log).substr(0, 19), "Service is running\n");
    EXPECT_EQ(RunProgram({SvcMgrProgram(), "list"}, log, true), 0);
    EXPECT_NE(ReadTextFile(log).find("Guarded\tService is running"), std::string::npos);

    // The manager itself judges every request, whatever the client library checked.
    int codes = RunForked([] {
        // The child sends raw requests, bypassing the client library; each wrong answer sets its
        // own bit, so for example 10 (2 | 8) means delete and open with full access were wrongly
        // granted, and 255, beyond the 63 the bits can reach, marks a failed drop of rights.
        if (!DropRootRights())
            return 255;
        int result = 0;
        auto code = [](const std::string& request) {
            std::string raw = SvcMgrTransact(SvcMgrSocketPath(), request, 2000);
            return svcproto::DecodeAnswer(raw.data(), raw.size()).Code;
        };
        result |= code(Request(TOp::Control, "Guarded", SERVICE_CONTROL_STOP)) == EACCES ? 0 : 1;
        result |= code(Request(TOp::Delete, "Guarded")) == EACCES ? 0 : 2;
        result |= code(Request(TOp::ChangeConfig, "Guarded")) == EACCES ? 0 : 4;
        result |= code(Request(TOp::OpenService, "Guarded")) == EACCES ? 0 : 8;
        // Interrogate is the one request here that nobody must have granted, so a query-level
        // control stays open to any user.
        result |= code(Request(TOp::Control, "Guarded", SERVICE_CONTROL_INTERROGATE)) == 0 ? 0 : 16;
        result |=
            ErrorCodeOf([] { TScManager::Open("", SC_MANAGER_CREATE_SERVICE); }) == EACCES ? 0 : 32;
        return result;
    });
    EXPECT_EQ(codes, 0);
    std::string installLog = TestDir() + "/install.log";
    // The service program's own install switch is refused for nobody as well, and through every
    // refused request the service started above keeps running.
    EXPECT_EQ(RunProgram({TestServiceProgram(), "/install"}, installLog, true), 1);
    EXPECT_NE(ReadTextFile(installLog).find("Permission denied"), std::string::npos);
    EXPECT_EQ(Status("Guarded").CurrentState, SERVICE_RUNNING);
}

// Skipped when the tools to create the peer account are missing; a wrong password must fail with
// the logon error, name the account in the message, leave Win32ExitCode set and create no log, so
// the program never ran.
TEST_F(SvcMgrTest, LogonAccountsArePutToTheTest) {
    std::string unavailable = PeerUnavailableReason({"useradd", "chpasswd"});
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const PeerAccount& peer = TestPeerAccount();
    Install("AsUser");
    TScService service = Open("AsUser");
    std::string account = ".\\" + peer.user;
    std::string wrong = peer.password + "x";
    service.ChangeConfig(nullptr, nullptr, &account, &wrong);
    try {
        service.Start();
        FAIL() << "started with a wrong password";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Code, ERROR_SERVICE_LOGON_FAILED);
        EXPECT_NE(std::string(e.what()).find(account), std::string::npos) << e.what();
    }
    TServiceStatus s = service.QueryStatus();
    EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.Win32ExitCode, static_cast<uint32_t>(ERROR_SERVICE_LOGON_FAILED));
    EXPECT_FALSE(FileExists(LogPath("AsUser")));

    // An unknown user fails with the same code as a wrong password.
    std::string unknown = ".\\nosuchuser-kv";
    service.ChangeConfig(nullptr, nullptr, &unknown, &peer.password);
    EXPECT_EQ(ErrorCodeOf([&] { service.Start(); }), ERROR_SERVICE_LOGON_FAILED);

    // The right password, with a host name as the domain part.
    std::string onHost = "SOMEPC\\" + peer.user;
    // A host name before the backslash still logs on as the local account, and the started program
    // logs the peer's uid.
    service.ChangeConfig(nullptr, nullptr, &onHost, &peer.password);
    service.Start();
    AwaitState("AsUser", SERVICE_RUNNING);
    EXPECT_TRUE(Logged("AsUser", "start uid=" + std::to_string(peer.uid) + " service-thread"));
    service.Control(SERVICE_CONTROL_STOP);
    AwaitState("AsUser", SERVICE_STOPPED);
}

TEST_F(SvcMgrTest, AccountCheckNamesTheDirectoriesTheAccountCannotWrite) {
    if (std::string why = PeerUnavailableReason({"useradd", "chpasswd"}); !why.empty())
        GTEST_SKIP() << why;
    const PeerAccount& peer = TestPeerAccount();
    const std::string account = ".\\" + peer.user;
    const std::string rootOnly = manager_.Root() + "/rootonly"; // mode 0755, root's
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
    Install("Checked");
    TScService service = Open("Checked");
    // Through the client: only what the account cannot create files in comes back, a missing
    // directory judged by its nearest existing parent.
    std::vector<std::string> asked = {TestDir(), rootOnly, TestDir() + "/new/sub",
                                      rootOnly + "/new"};
    // TestDir() and TestDir()/new/sub are writable for the account and drop out; rootOnly/new does
    // not exist and is judged by rootOnly; a wrong password throws instead of giving a list.
    EXPECT_EQ(service.CheckAccount(account, peer.password, asked),
              (std::vector<std::string>{rootOnly, rootOnly + "/new"}));
    EXPECT_EQ(ErrorCodeOf([&] { service.CheckAccount(account, peer.password + "x", asked); }),
              ERROR_SERVICE_LOGON_FAILED);

    // The command line asks the registered program, then the administrator.
    WriteTextFile(TestDir() + "/Checked.dirs", rootOnly + "\n" + TestDir() + "\n");
    // Stays set for every config call below and is removed at the test's end.
    setenv("TESTSVC_NAME", "Checked", 1);
    // Runs the command line in-process with the password, then the answer, as standard input;
    // stdout and stderr are joined so the whole text is compared, and args must outlive argv,
    // which points into its strings.
    auto config = [&](const std::string& answers, std::string& output) {
        std::vector<std::string> args = {"svcmgr", "config", "Checked", "account", account};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        std::istringstream in(peer.password + "\n" + answers);
        std::ostringstream out, err;
        int status = SvcMgrMain(static_cast<int>(argv.size()), argv.data(), out, err, in);
        output = out.str() + err.str();
        return status;
    };
    std::string output;
    // "n", no answer at all and a longer answer starting with y each count as no: exit 1 and the
    // account unchanged; the warning names rootOnly but not TestDir(), which the account can
    // write.
    for (const char* no : {"n\n", "", "yes please\n"}) {
        EXPECT_EQ(config(no, output), 1) << output;
        EXPECT_EQ(output, "warning: the account " + account + " cannot write " + rootOnly +
                              "\nThe logon account of Checked was not changed.\n");
        EXPECT_EQ(service.QueryConfig().ServiceStartName, ".\\LocalSystem");
    }
    // "Y" confirms and the new account is stored.
    EXPECT_EQ(config("Y\n", output), 0) << output;
    EXPECT_EQ(service.QueryConfig().ServiceStartName, account);
    unsetenv("TESTSVC_NAME");
}

TEST_F(SvcMgrTest, AdministratorsClient) {
    Install("Cli");
    std::string log = TestDir() + "/cli.log";
    // args is taken by value, so inserting the program path leaves the caller's list alone.
    auto svcmgr = [&](std::vector<std::string> args) {
        args.insert(args.begin(), SvcMgrProgram());
        return RunProgram(args, log);
    };
    EXPECT_EQ(svcmgr({"query", "Cli"}), 0);
    EXPECT_EQ(ReadTextFile(log).substr(0, 16), "Service stopped\n");
    EXPECT_EQ(svcmgr({"start", "Cli"}), 0);
    EXPECT_EQ(ReadTextFile(log), "Service starting...\n");
    AwaitState("Cli", SERVICE_RUNNING);
    // Starting a running service and stopping a stopped one exit 1, with the error number in the
    // message.
    EXPECT_EQ(svcmgr({"start", "Cli"}), 1);
    EXPECT_NE(ReadTextFile(log).find("(error 1056)"), std::string::npos);
    EXPECT_EQ(svcmgr({"stop", "Cli"}), 0);
    EXPECT_EQ(ReadTextFile(log), "Service stopping...\n");
    AwaitState("Cli", SERVICE_STOPPED);
    EXPECT_EQ(svcmgr({"stop", "Cli"}), 1);
    EXPECT_NE(ReadTextFile(log).find("(error 1062)"), std::string::npos);
    EXPECT_EQ(svcmgr({"query", "Nothing"}), 1);
    EXPECT_NE(ReadTextFile(log).find("\"Nothing\" is not installed. (error 1060)"),
              std::string::npos);
    // An unknown command or none at all exits 2, apart from the 1 of a failed request.
    EXPECT_EQ(svcmgr({"frobnicate"}), 2);
    EXPECT_EQ(svcmgr({}), 2);
}

TEST_F(SvcMgrTest, ServiceProgramSwitches) {
    std::string log = TestDir() + "/switch.log";
    setenv("TESTSVC_NAME", "SwitchSvc", 1);
    // Switches match in any case with a leading / or -; with -silent a repeated install or removal
    // exits 1 and prints nothing.
    EXPECT_EQ(RunProgram({TestServiceProgram(), "/INSTALL"}, log), 0);
    EXPECT_EQ(ReadTextFile(log), "Service \"SwitchSvc\" installed.\n");
    TServiceConfig config = Open("SwitchSvc").QueryConfig();
    EXPECT_EQ(config.BinaryPathName, TestServiceProgram());
    EXPECT_EQ(config.DisplayName, "Test service SwitchSvc");
    EXPECT_EQ(RunProgram({TestServiceProgram(), "-silent", "-Install"}, log), 1);
    EXPECT_EQ(ReadTextFile(log), "");
    EXPECT_EQ(RunProgram({TestServiceProgram(), "/Uninstall"}, log), 0);
    EXPECT_EQ(ReadTextFile(log), "Service \"SwitchSvc\" uninstalled.\n");
    EXPECT_EQ(ErrorCodeOf([&] { Open("SwitchSvc"); }), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(RunProgram({TestServiceProgram(), "-UNINSTALL", "/SILENT"}, log), 1);
    EXPECT_EQ(ReadTextFile(log), "");
    // Without the manager's channel and without a switch.
    EXPECT_EQ(RunProgram({TestServiceProgram(), "--install"}, log), 2);
    EXPECT_NE(ReadTextFile(log).find("is a service program"), std::string::npos);
    unsetenv("TESTSVC_NAME");
}

TEST_F(SvcMgrTest, MalformedRequestsGetAnErrorAndNeverStopTheManager) {
    Install("Sturdy");
    // A fixed seed makes every run send the same bytes, so a failing round number can be
    // reproduced.
    std::mt19937 random(20240611);
    std::vector<std::string> samples = {
        Request(TOp::Start, "Sturdy"), Request(TOp::QueryStatus, "Sturdy"),
        Request(TOp::Control, "Sturdy", 1), Request(TOp::Create, "X")};
    auto client = std::make_unique<RawClient>();
    int answered = 0, closed = 0;
    // Rounds cycle through three kinds of message; each must get an answer or a closed connection
    // within 2 s, and a close is followed by a new connection.
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        switch (round % 3) {
        case 0: { // random bytes
            // One to 64 random bytes.
            bytes.resize(random() % 64 + 1);
            for (char& c : bytes)
                c = static_cast<char>(random());
            break;
        }
        case 1: { // a real request cut short
            const std::string& sample = samples[random() % samples.size()];
            // The cut length is 1 to the sample's size, and a full-length cut loses its last byte,
            // so a 20-byte sample yields 1 to 19 bytes.
            bytes = sample.substr(0, random() % sample.size() + 1);
            if (bytes.size() == sample.size())
                bytes.pop_back();
            break;
        }
        default: { // a real request with a few bytes changed
            bytes = samples[random() % samples.size()];
            // Three random positions are overwritten; they may coincide.
            for (int i = 0; i < 3; ++i)
                bytes[random() % bytes.size()] = static_cast<char>(random());
            // No start, change, registration or removal by chance.
            if (bytes[4] == 6 || bytes[4] == 8 || bytes[4] == 9 || bytes[4] == 10)
                bytes[4] = 3;
            break;
        }
        }
        ASSERT_TRUE(client->Send(bytes));
        int code = client->Receive();
        ASSERT_NE(code, -2) << "no answer in round " << round;
        if (code == -1) {
            ++closed;
            client = std::make_unique<RawClient>();
        } else {
            ++answered;
            if (round % 3 == 1) {
                // A truncated real request must never get the success code 0.
                EXPECT_NE(code, 0) << "cut request accepted in round " << round;
            }
        }
    }
    // More than 2900 of 3000 answered means the manager mostly answers bad input rather than
    // hanging up.
    EXPECT_GT(answered, 2900);
    // A message longer than any request: error answer, then the connection is closed.
    ASSERT_TRUE(client->Send(std::string(svcproto::MaxMessage + 100, 'x')));
    EXPECT_EQ(client->Receive(), EMSGSIZE);
    EXPECT_EQ(client->Receive(), -1);
    // No mutated request started Sturdy, and the manager process is still alive.
    EXPECT_EQ(Status("Sturdy").CurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(manager_.HasExited());
}

TEST_F(SvcMgrTest, SilentAndGreedyClientsDoNotHoldUpOthers) {
    Install("Busy");
    // Twenty connections that never send and one client that sends up to 2000 requests without
    // reading, stopping early once a send fails.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(std::make_unique<RawClient>());
    // One client that asks and asks without ever reading an answer.
    RawClient greedy;
    std::string request = Request(TOp::QueryStatus, "Busy");
    for (int i = 0; i < 2000 && greedy.Send(request); ++i) {
    }
    TScService service = Open("Busy", SERVICE_QUERY_STATUS);
    auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        service.QueryStatus();
    // Averaged over 100 queries, each must take under 10 ms while those clients stay connected.
    auto perQuery = (std::chrono::steady_clock::now() - before) / 100;
    EXPECT_LT(perQuery, milliseconds(10));
}
