// The transfer service uploading whole shop trees to real servers on 127.0.0.1: SFTP, FTPS with
// session reuse required, FTP through a SOCKS5 proxy with a login; a server that is down and
// comes up, a wrong password, and stops while a job uploads thousands of files or while every
// file fails slowly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/curl_easy_helper.h"
#include "common/debuglog.h"
#include "common/langtext.h"
#include "common/strutil.h"
#include "platform/eventlog.h"
#include "platform/uniquefd.h"
#include "service/framework/ft_control.h"
#include "service/kvtransfer.h"
#include "tests/service/kvsrv_fixture.h"
#include "tests/support/childprocess.h"
#include "tests/support/forked.h"
#include "tests/support/servers.h"
#include "tests/support/servicepipecall.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class KvUpload : public KvServiceTest {
protected:
    // Uploads of `type` to `server` (or to `port` in front of it) with the server's login.
    template <class Server> void UploadTo(TTransferType type, const Server& server, int port = 0) {
        Cfg.Transport = type;
        Cfg.Destination[0] = server.Host();
        Cfg.Port = port != 0 ? port : server.Port();
        Cfg.Username = server.User();
        Cfg.Password = server.Password();
    }
    // The error lines of the log.
    std::vector<std::string> CopyErrors() const {
        std::vector<std::string> errors;
        for (const std::string& line : LogMessages())
            if (line.rfind("Copie impossible de ", 0) == 0)
                errors.push_back(line);
        return errors;
    }
    // "Copie impossible de <name> vers <sub-path> : <name>: <libcurl's text>" for a file.
    static std::string UploadError(const TreeFile& file, CURLcode code) {
        const fs::path dest(file.dest);
        const std::string name = dest.filename().string();
        return "Copie impossible de " + name + " vers " + dest.parent_path().string() + " : " +
               name + ": " + CurlErrorText(code);
    }
};

} // namespace

TEST_F(KvUpload, SftpShopTreeArrivesWholeAndIsRecorded) {
    KV_SKIP_UNLESS_AVAILABLE(SftpServer);
    SftpServer server;
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    tree.AddShop("Shop 2");
    for (const char* top : {"SHOP1", "Shop 2", "export"})
        server.AddUploadDir(top);
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttSftp, server);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
    EXPECT_STREQ(Record().LastErrorText, "") << LogTail(server.LogPath());
}

// Data-kind directories spelled "Caisse", "TALLIX" and "Filters" on disk are uploaded under
// the lower-case names, into the same folders as those of a shop that uses them.
TEST_F(KvUpload, DataKindDirectoriesInAnotherCaseAreUploadedUnderTheLowerCaseNames) {
    KV_SKIP_UNLESS_AVAILABLE(SftpServer);
    SftpServer server;
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    tree.Add("SHOP2/Caisse/t1.txt", std::string(70000, 'c') + "\r\n", "SHOP2/caisse/t1.txt");
    tree.Add("SHOP2/Filters/F1.fif", "filter", "SHOP2/filters/F1.fif");
    tree.Add("SHOP2/tallix/a.scb", "lower-case beside", "SHOP2/tallix/a.scb");
    fs::create_directories(tree.Dir() + "/SHOP3/TALLIX");
    WriteTextFile(tree.Dir() + "/SHOP3/TALLIX/COUNT.COR", std::string("\0\x01 count", 8));
    for (const char* top : {"SHOP1", "SHOP2", "SHOP3", "export"})
        server.AddUploadDir(top);
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttSftp, server);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
    EXPECT_EQ(ReadTextFile(server.RootDir() + "/SHOP3/tallix/count.scb"),
              std::string("\0\x01 count", 8));
    EXPECT_EQ(RecordedFiles(tree.Dir() + "/SHOP3/TALLIX/trlist0.dst"),
              (std::map<std::string, int64_t>{{"count.scb", 8}}));
    for (const char* onDisk : {"SHOP2/Caisse", "SHOP2/Filters", "SHOP3/TALLIX"})
        EXPECT_FALSE(fs::exists(server.RootDir() + "/" + onDisk)) << onDisk;
    EXPECT_STREQ(Record().LastErrorText, "") << LogTail(server.LogPath());
}

TEST_F(KvUpload, FtpsShopTreeWithSessionReuseRequiredArrivesWhole) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server(FtpOptions{.tls = true, .requireSslReuse = true});
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    tree.AddShop("SHOP2");
    // Enough files on one handle for a dropped data connection to show.
    for (int i = 0; i < 60; ++i)
        tree.Add(Format("SHOP2/caisse/z%02d.txt", i), Format("ticket %d", i),
                 Format("SHOP2/caisse/z%02d.txt", i));
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtps, server);
    ASSERT_TRUE(StartService());
    // On a loaded machine libcurl can wait up to a second per file for the data connection.
    ASSERT_TRUE(RunJob(120000));
    StopService();
    EXPECT_TRUE(CopyErrors().empty()) << CopyErrors().front();
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
}

// The proxy is in the path: with a wrong proxy password nothing goes; with the right one
// everything does.
TEST_F(KvUpload, FtpThroughSocks5ProxyWithUserAndPassword) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    KV_SKIP_UNLESS_AVAILABLE(Socks5Proxy);
    FtpServer server;
    Socks5Proxy proxy;
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server);
    Cfg.CurlProxy = "SOCKS5";
    Cfg.ProxyHost = proxy.Host();
    Cfg.ProxyPort = proxy.Port();
    Cfg.ProxyUser = proxy.User();
    Cfg.ProxyPassword = "not the proxy's";
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    EXPECT_EQ(CopyErrors().size(), tree.Sent().size());
    ExpectNothingRecorded(tree, "trlist0.dst");
    EXPECT_FALSE(FileExists(server.RootDir() + "/SHOP1"));

    Cfg.ProxyPassword = proxy.Password();
    const size_t errorsBefore = CopyErrors().size();
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    EXPECT_EQ(CopyErrors().size(), errorsBefore);
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
}

TEST_F(KvUpload, ServerDownLeavesTheFilesUnsentAndTheNextJobSendsThem) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    PortGate gate(server.Port());
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server, gate.Port());
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    std::vector<std::string> errors = CopyErrors();
    EXPECT_EQ(errors.size(), tree.Sent().size());
    for (const TreeFile& file : tree.Sent())
        EXPECT_NE(std::find(errors.begin(), errors.end(), UploadError(file, CURLE_COULDNT_CONNECT)),
                  errors.end())
            << UploadError(file, CURLE_COULDNT_CONNECT);
    ExpectNothingRecorded(tree, "trlist0.dst");
    // The record names the last file tried (filters go last, in ascending order) and its error.
    TServiceStateRecord record = Record();
    EXPECT_STREQ(record.LastBadFile, "SHOP1/filters/f2.fif");
    EXPECT_STREQ(record.LastOkFile, "");
    EXPECT_EQ(std::string(record.LastErrorText),
              UploadError(tree.Sent().back(), CURLE_COULDNT_CONNECT).substr(0, 127));

    gate.Open();
    ASSERT_TRUE(RunJob());
    StopService();
    EXPECT_EQ(CopyErrors().size(), errors.size()) << "new errors once the server was up";
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
    EXPECT_GT(gate.Accepted(), 0);
}

TEST_F(KvUpload, WrongPasswordNamesTheFileFirstAndSendsNothing) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server);
    Cfg.Password = "wrong";
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    std::vector<std::string> errors = CopyErrors();
    ASSERT_EQ(errors.size(), tree.Sent().size());
    // Sent in the order of the chain: the shop's ".arg" files in descending name order first.
    EXPECT_EQ(errors[0], "Copie impossible de shopinfo.arg vers SHOP1 : shopinfo.arg: " +
                             CurlErrorText(CURLE_LOGIN_DENIED));
    EXPECT_EQ(errors[1], "Copie impossible de info2.arg vers export/SHOP1 : info2.arg: " +
                             CurlErrorText(CURLE_LOGIN_DENIED));
    for (const TreeFile& file : tree.Sent())
        EXPECT_NE(std::find(errors.begin(), errors.end(), UploadError(file, CURLE_LOGIN_DENIED)),
                  errors.end())
            << UploadError(file, CURLE_LOGIN_DENIED);
    ExpectNothingRecorded(tree, "trlist0.dst");
    EXPECT_FALSE(FileExists(server.RootDir() + "/SHOP1"));
    // No credentials in the log without detailed logging.
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

// A stop while thousands of small files are uploaded ends the service within seconds, and
// every file that the status file records is on the server whole.
TEST_F(KvUpload, StopInTheMiddleOfALongFtpJob) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    constexpr int Count = 3000;
    FtpServer server;
    TrackedTree tree(Root(), "export");
    for (int i = 0; i < Count; ++i)
        tree.Add(Format("SHOP1/caisse/t%04d.txt", i),
                 Format("ticket %d\n", i) + std::string(static_cast<size_t>(i % 151), 'x'),
                 Format("SHOP1/caisse/t%04d.txt", i));
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server);
    ASSERT_TRUE(StartService());
    TriggerJob();
    ASSERT_TRUE(WaitFor([&] { return Record().LastOkFile[0] != '\0'; }, 20000));
    EXPECT_LT(StopService(), 5000ms);

    size_t recorded = CheckRecordedArrivedWhole(tree.Dir() + "/SHOP1/caisse", "trlist0.dst",
                                                server.RootDir() + "/SHOP1/caisse");
    EXPECT_GT(recorded, 0u);
    EXPECT_LT(recorded, static_cast<size_t>(Count)) << "the job was not stopped";
}

// Every file fails only after a while (the server drops each connection unanswered): a stop is
// still carried out after the file under way, not after the whole directory.
TEST_F(KvUpload, StopWhileEveryFileFailsSlowly) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    PortGate gate(server.Port());
    gate.OpenDropping(300ms);
    TrackedTree tree(Root(), "export");
    for (int i = 0; i < 40; ++i)
        tree.Add(Format("SHOP1/caisse/t%02d.txt", i), "t", Format("SHOP1/caisse/t%02d.txt", i));
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server, gate.Port());
    ASSERT_TRUE(StartService());
    TriggerJob();
    ASSERT_TRUE(WaitFor([&] { return Record().LastBadFile[0] != '\0'; }, 10000));
    EXPECT_LT(StopService(), 2000ms);
    EXPECT_LT(gate.Accepted(), 10);
    EXPECT_LT(CopyErrors().size(), 10u);
    ExpectNothingRecorded(tree, "trlist0.dst");
}

namespace {

// What reaches the system log, recorded in place of it.
class RecordingEventLog final : public TEventLogger {
public:
    RecordingEventLog() : TEventLogger("kvtest") {}
    void LogMessage(const std::string& message, int) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Reads the service's statistics as "nobody" until the pipe has gone for good: 0 when no
// answer carried one of `secrets`, 1 when one did, 2 when no answer came at all.
int ReadStatisticsAsNobody(const std::vector<std::string>& secrets) {
    if (!DropRootRights())
        return 3;
    int answers = 0;
    int failuresSinceAnswer = 0;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end && (answers == 0 || failuresSinceAnswer < 20)) {
        PipeAnswer answer;
        if (!TryCallServicePipe(langtext::KvInfoPipeName, CmdReqGetStats, {}, answer)) {
            ++failuresSinceAnswer;
            std::this_thread::sleep_for(50ms);
            continue;
        }
        ++answers;
        failuresSinceAnswer = 0;
        const std::string bytes(answer.bytes.begin(), answer.bytes.end());
        for (const std::string& secret : secrets)
            if (bytes.find(secret) != std::string::npos)
                return 1;
    }
    return answers > 0 ? 0 : 2;
}

// While it lives: the service's system-log lines are recorded, and "nobody" reads its
// statistics throughout (ReadStatisticsAsNobody). Start it once the service runs.
class SecretsWatch {
public:
    SecretsWatch(std::vector<std::string> secrets, const std::string& logPath)
        : secrets_(std::move(secrets)) {
        SetDebugTarget(&systemLog_, logPath);
        reader_ = std::thread([this] {
            nobodyStatus_ = RunForked([this] { return ReadStatisticsAsNobody(secrets_); });
        });
    }
    ~SecretsWatch() {
        if (reader_.joinable())
            reader_.join();
        ClearDebugTarget(); // the recording goes with this object
    }
    // After the service stopped: no secret in what nobody read, the system log or `record`.
    // Returns the system log's lines.
    std::vector<std::string> Check(const TServiceStateRecord& record) {
        reader_.join();
        EXPECT_EQ(nobodyStatus_, 0) << "1: a password in the statistics, 2: no answer";
        std::vector<std::string> messages = systemLog_.Messages();
        for (const std::string& secret : secrets_) {
            for (const std::string& message : messages)
                EXPECT_EQ(message.find(secret), std::string::npos) << message;
            EXPECT_EQ(std::string(record.LastEventText).find(secret), std::string::npos);
            EXPECT_EQ(std::string(record.LastErrorText).find(secret), std::string::npos);
        }
        return messages;
    }

private:
    std::vector<std::string> secrets_;
    RecordingEventLog systemLog_;
    int nobodyStatus_ = -1;
    std::thread reader_;
};

} // namespace

// With detailed logging, the FTP and proxy passwords are written to the service's private log
// file only: neither the system log nor the status record that every local user reads through
// the information pipe shows them, for a server that is down and for one that takes the files.
TEST_F(KvUpload, DetailedLogKeepsThePasswordsInThePrivateLogFile) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    KV_SKIP_UNLESS_AVAILABLE(Socks5Proxy);
    FtpServer server;
    Socks5Proxy proxy;
    PortGate gate(server.Port());
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server, gate.Port());
    Cfg.CurlProxy = "SOCKS5";
    Cfg.ProxyHost = proxy.Host();
    Cfg.ProxyPort = proxy.Port();
    Cfg.ProxyUser = proxy.User();
    Cfg.ProxyPassword = proxy.Password();
    Cfg.LogDetailed = true;
    const std::vector<std::string> secrets = {server.Password(), proxy.Password()};
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0); // the pipe directory lies below it

    ASSERT_TRUE(StartService());
    SecretsWatch watch(secrets, LogPath());
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(CopyErrors().size(), tree.Sent().size()) << "the server is down";
    gate.Open();
    ASSERT_TRUE(RunJob());
    ExpectArrived(tree, server.RootDir());
    const TServiceStateRecord record = Record();
    StopService();
    const std::vector<std::string> messages = watch.Check(record);

    const std::string hidden = "le mot de passe \"********\" via " + proxy.Host() + ":" +
                               std::to_string(proxy.Port()) + " as \"" + proxy.User() +
                               "\" password \"********\" (method SOCKS5)";
    size_t hiddenLines = 0, passLines = 0;
    for (const std::string& message : messages) {
        hiddenLines += message.find(hidden) != std::string::npos;
        passLines += message == "> PASS ********";
    }
    EXPECT_EQ(hiddenLines, 2u);
    EXPECT_GT(passLines, 0u);
    // The private log file keeps the lines whole.
    const std::string logText = ReadTextFile(LogPath());
    EXPECT_NE(logText.find("le mot de passe \"" + server.Password() + "\""), std::string::npos);
    EXPECT_NE(logText.find("password \"" + proxy.Password() + "\""), std::string::npos);
    EXPECT_NE(logText.find("> PASS " + server.Password()), std::string::npos);
}

namespace {

// An HTTP proxy that takes no upload: it answers each request's head on 127.0.0.1 with 407
// (asking for Basic credentials) and 502 in turn, each with `body`, and closes the connection.
class RefusingHttpProxy {
public:
    explicit RefusingHttpProxy(std::string body = {}) : body_(std::move(body)) {
        listenFd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (!listenFd_ || bind(listenFd_.Get(), raw, length) != 0 ||
            listen(listenFd_.Get(), 16) != 0 || getsockname(listenFd_.Get(), raw, &length) != 0)
            throw std::runtime_error("RefusingHttpProxy: no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~RefusingHttpProxy() {
        shutdown(listenFd_.Get(), SHUT_RDWR);
        thread_.join();
    }
    int Port() const { return port_; }
    int Requests() const { return requests_.load(); }

private:
    void Serve() {
        for (;;) {
            TUniqueFd client(accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                return;
            timeval limit{5, 0};
            setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[4096];
            ssize_t got;
            while (head.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(client.Get(), buffer, sizeof buffer, 0)) > 0)
                head.append(buffer, static_cast<size_t>(got));
            const std::string answer =
                (requests_++ % 2 == 0
                     ? "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                       "realm=\"kv\"\r\n"
                     : "HTTP/1.1 502 Bad Gateway\r\n") +
                ("Content-Length: " + std::to_string(body_.size()) +
                 "\r\nConnection: close\r\n\r\n" + body_);
            (void)!send(client.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    const std::string body_;
    TUniqueFd listenFd_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// `secret` as it is and percent-encoded whole, with upper- and lower-case hex digits.
std::vector<std::string> Spellings(const std::string& secret) {
    const std::string upper = EncodeUrlSegment(secret);
    std::string lower = upper;
    for (size_t i = 0; i < lower.size(); ++i)
        if (lower[i] == '%')
            for (size_t j = i + 1; j < i + 3; ++j)
                lower[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[j])));
    return {secret, upper, lower};
}

} // namespace

// libcurl writes the request line of an upload through an HTTP proxy with the FTP login in the
// address, the password percent-encoded: no spelling of either password reaches the system
// log or the statistics that every local user reads, while the private log keeps the lines.
TEST_F(KvUpload, PasswordsInTheAddressOfAnHttpProxyRequestStayPrivate) {
    RefusingHttpProxy proxy;
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    Cfg.Transport = ttFtp;
    Cfg.Destination[0] = "127.0.0.1";
    Cfg.Port = 21;
    Cfg.Username = "shop";
    Cfg.Password = "Ftp@Pass:1/2 x%41";
    Cfg.CurlProxy = "HTTP";
    Cfg.ProxyHost = "127.0.0.1";
    Cfg.ProxyPort = proxy.Port();
    Cfg.ProxyUser = "relay";
    Cfg.ProxyPassword = "Px:y@z/%2F w";
    Cfg.LogDetailed = true;
    std::vector<std::string> secrets = Spellings(Cfg.Password);
    for (const std::string& spelling : Spellings(Cfg.ProxyPassword))
        secrets.push_back(spelling);
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0); // the pipe directory lies below it

    ASSERT_TRUE(StartService());
    SecretsWatch watch(secrets, LogPath());
    ASSERT_TRUE(RunJob());
    const TServiceStateRecord record = Record();
    StopService();
    const std::vector<std::string> messages = watch.Check(record);
    EXPECT_GE(proxy.Requests(), 2);
    EXPECT_FALSE(CopyErrors().empty());

    size_t requestLines = 0;
    for (const std::string& message : messages)
        requestLines += message.starts_with("> PUT ftp://shop:********@127.0.0.1/");
    EXPECT_GT(requestLines, 0u);
    // The private log file shows the request line as libcurl wrote it.
    const std::string logText = ReadTextFile(LogPath());
    EXPECT_NE(logText.find("> PUT ftp://shop:Ftp%40Pass%3"), std::string::npos);
}

namespace {

// Sends what the process writes to its standard output (fd 1) to the file `path` while it lives.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string& path) : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        TUniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!saved_ || !file || dup2(file.Get(), STDOUT_FILENO) < 0)
            throw std::runtime_error("StdoutCapture: no capture of fd 1");
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_.Get(), STDOUT_FILENO);
    }

private:
    TUniqueFd saved_;
};

} // namespace

// An HTTP proxy's answers carry bodies (a page echoing the request with its login, terminal
// escapes): none of it reaches the service's standard output, the manager's output.
TEST_F(KvUpload, AnswerBodiesOfAnHttpProxyNeverReachStandardOutput) {
    RefusingHttpProxy proxy("\x1b]0;owned\x07\x1b[2J PUT ftp://shop:Ftp-Pass@127.0.0.1/ \r\n");
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    Cfg.Transport = ttFtp;
    Cfg.Destination[0] = "127.0.0.1";
    Cfg.Username = "shop";
    Cfg.Password = "Ftp-Pass";
    Cfg.CurlProxy = "HTTP";
    Cfg.ProxyHost = "127.0.0.1";
    Cfg.ProxyPort = proxy.Port();
    Cfg.ProxyUser = "relay";
    Cfg.ProxyPassword = "Proxy-Pass";
    const std::string captured = Root() + "/stdout.txt";
    {
        StdoutCapture capture(captured);
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(RunJob());
        StopService();
    }
    EXPECT_GE(proxy.Requests(), 4);
    EXPECT_EQ(ReadTextFile(captured), "");
}

// libcurl's log lines as the public log gets them: every spelling of a password goes, and so
// does the password of any address's user information.
TEST(HidePasswordsTest, EverySpellingOfAPassword) {
    const std::vector<std::string> passwords = {"a%b c", "", "p@s/s"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"> PUT ftp://u:a%25b%20c@h:21/x HTTP/1.1", "> PUT ftp://u:********@h:21/x HTTP/1.1"},
        {"x a%b c y a%25b+c a%2Fb", "x ******** y ******** a%2Fb"},
        {"a%25b%20c, a%b%20c, p%40s%2fs and p%40s%2Fs",
         "********, ********, ******** and ********"},
        {"sftp://u:other%3Aone@h/ and http://h/p@q", "sftp://u:********@h/ and http://h/p@q"},
        {"> PASS a%b c", "> PASS ********"},
        {"nothing here: a%b", "nothing here: a%b"}};
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(HidePasswords(line, passwords), expected) << line;
}

// A server that accepts the connection and then says nothing: a stop ends the upload under way
// within seconds, the file counts neither as sent nor as failed, the chain entry's status file
// is written and "service stopped" logged; the next job sends every file.
TEST_F(KvUpload, StopDuringAnUploadToASilentServer) {
    KV_SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    PortGate gate(server.Port());
    gate.OpenDropping(120s);
    TrackedTree tree(Root(), "export");
    tree.AddShop("SHOP1");
    Cfg.TrackDirectory[0] = tree.Dir();
    UploadTo(ttFtp, server, gate.Port());
    const std::string statusFile = tree.Dir() + "/SHOP1/trlist0.dst";
    ASSERT_TRUE(StartService());
    TriggerJob();
    ASSERT_TRUE(WaitFor([&] { return gate.Accepted() > 0; }, 10000));
    std::this_thread::sleep_for(500ms); // libcurl waits for the greeting now
    EXPECT_LT(StopService(), 5000ms);
    EXPECT_EQ(gate.Accepted(), 1);
    EXPECT_TRUE(CopyErrors().empty()) << CopyErrors().front();
    EXPECT_EQ(CountLogged(std::string(langtext::KvServiceName) + " service stopped"), 1u);
    EXPECT_TRUE(FileExists(statusFile)) << "the entry under way was not saved";
    EXPECT_TRUE(RecordedFiles(statusFile).empty());
    EXPECT_STREQ(Record().LastBadFile, "");
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find("files bad"), std::string::npos) << line;

    UploadTo(ttFtp, server);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(RunJob());
    StopService();
    ExpectArrived(tree, server.RootDir());
    ExpectRecorded(tree, "trlist0.dst");
    EXPECT_TRUE(CopyErrors().empty()) << CopyErrors().front();
}
