// Uploads to real servers on 127.0.0.1: vsftpd (FTP, FTPS with and without session reuse
// required), OpenSSH's internal-sftp, and microsocks as a SOCKS5 proxy.
#include "service/kvtransfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/vcrt_helper.h"
#include "tests/service/kvtransfer_fixture.h"
#include "tests/support/servers.h"

namespace fs = std::filesystem;

namespace {

#define SKIP_UNLESS_AVAILABLE(Server)                                                              \
    do {                                                                                           \
        std::string reason = Server::UnavailableReason();                                          \
        if (!reason.empty())                                                                       \
            GTEST_SKIP() << reason;                                                                \
    } while (0)

struct UploadConfig : TTransportConfig {
    UploadConfig(TTransferType type, const PeerServer& server, const std::string& user,
                 const std::string& password) {
        Transport = type;
        Destination[0] = server.Host();
        Port = server.Port();
        Username = user;
        Password = password;
    }
    void UseProxy(const Socks5Proxy& proxy, const std::string& password) {
        CurlProxy = "SOCKS5";
        ProxyHost = proxy.Host();
        ProxyPort = proxy.Port();
        ProxyUser = proxy.User();
        ProxyPassword = password;
    }
};

void SendTree(TDestinationTransfer& transfer, const ShopTree& tree) {
    for (const auto& file : tree.Files()) {
        try {
            transfer.Transfer(tree.Path(file));
        } catch (const std::exception& e) {
            ADD_FAILURE() << file.relative << ": " << e.what();
        }
    }
}

void ExpectTreeAt(const std::string& root, const ShopTree& tree, const std::string& serverLog) {
    for (const auto& file : tree.Files()) {
        std::string path = root + "/" + file.destination;
        ASSERT_TRUE(FileExists(path)) << path << "\n" << LogTail(serverLog);
        EXPECT_TRUE(ReadTextFile(path) == file.content) << path << " differs from its source";
    }
}

// Prepares, sends the whole tree, finishes; checks that nothing was logged and every file
// was recorded as sent.
void UploadTree(const TTransportConfig& config, const ShopTree& tree) {
    TransferProbe probe;
    TDestinationTransfer transfer(probe.Hooks());
    transfer.Prepare(config, 0);
    EXPECT_EQ(transfer.HasCurlHandle(), IsUploadType(config.Transport));
    SendTree(transfer, tree);
    transfer.Finish();
    EXPECT_FALSE(transfer.HasCurlHandle());
    EXPECT_TRUE(probe.log.empty()) << probe.log.front().text;
    ASSERT_EQ(probe.lastFiles.size(), tree.Files().size());
    for (const LastFile& last : probe.lastFiles)
        EXPECT_TRUE(last.ok) << last.path;
}

// The message that Transfer raised, "" when none.
std::string TransferError(TDestinationTransfer& transfer, const std::string& path) {
    try {
        transfer.Transfer(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A port on 127.0.0.1 with nothing listening.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A tree whose shop, directory and file names need encoding in an address.
void AddOddNames(ShopTree& tree) {
    tree.Add("Shop 1/shopinfo.arg", "info", "Shop 1/shopinfo.arg");
    tree.Add("Shop 1/caisse/a b.txt", "space", "Shop 1/caisse/a b.txt");
    tree.Add("Shop 1/caisse/n#1.txt", "hash", "Shop 1/caisse/n#1.txt");
    tree.Add("Shop 1/caisse/q?.txt", "question", "Shop 1/caisse/q?.txt");
    tree.Add("Shop 1/caisse/p%41.txt", "percent", "Shop 1/caisse/p%41.txt");
    tree.Add("Shop 1/caisse/\xc3\xa9t\xc3\xa9.txt", "accents",
             "Shop 1/caisse/\xc3\xa9t\xc3\xa9.txt");
}

} // namespace

TEST(UploadTest, FtpShopTree) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    ShopTree tree({"SHOP1", "SHOP2"});
    UploadTree(UploadConfig(ttFtp, server, server.User(), server.Password()), tree);
    ExpectTreeAt(server.RootDir(), tree, server.LogPath());
}

// vsftpd's default: every data connection must resume the control connection's TLS session.
TEST(UploadTest, FtpsShopTreeWithSessionReuseRequired) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server(FtpOptions{.tls = true, .requireSslReuse = true});
    ShopTree tree({"SHOP1", "SHOP2", "SHOP3", "SHOP4"});
    UploadTree(UploadConfig(ttFtps, server, server.User(), server.Password()), tree);
    ExpectTreeAt(server.RootDir(), tree, server.LogPath());
}

TEST(UploadTest, FtpsShopTreeWithoutSessionReuse) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server(FtpOptions{.tls = true, .requireSslReuse = false});
    ShopTree tree;
    UploadTree(UploadConfig(ttFtps, server, server.User(), server.Password()), tree);
    ExpectTreeAt(server.RootDir(), tree, server.LogPath());
}

TEST(UploadTest, FtpsIsRefusedByAPlainServer) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server;
    ShopTree tree;
    TDestinationTransfer transfer({});
    UploadConfig config(ttFtps, server, server.User(), server.Password());
    transfer.Prepare(config, 0);
    EXPECT_NE(TransferError(transfer, tree.Path(tree.Files()[4])), "");
    EXPECT_FALSE(FileExists(server.RootDir() + "/SHOP1/caisse/a.txt"));
}

TEST(UploadTest, SftpShopTree) {
    SKIP_UNLESS_AVAILABLE(SftpServer);
    SftpServer server;
    for (const char* top : {"SHOP1", "SHOP2", "export"})
        server.AddUploadDir(top);
    ShopTree tree({"SHOP1", "SHOP2"});
    UploadTree(UploadConfig(ttSftp, server, server.User(), server.Password()), tree);
    ExpectTreeAt(server.RootDir(), tree, server.LogPath());
}

TEST(UploadTest, NamesWithSpacesHashQuestionMarkPercentAndAccentsArriveUnchanged) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(SftpServer);
    ShopTree tree(std::vector<std::string>{});
    AddOddNames(tree);
    {
        FtpServer server;
        UploadTree(UploadConfig(ttFtp, server, server.User(), server.Password()), tree);
        ExpectTreeAt(server.RootDir(), tree, server.LogPath());
    }
    {
        SftpServer server;
        server.AddUploadDir("Shop 1");
        UploadTree(UploadConfig(ttSftp, server, server.User(), server.Password()), tree);
        ExpectTreeAt(server.RootDir(), tree, server.LogPath());
    }
    TempDir dest;
    TTransportConfig copy;
    copy.Destination[0] = dest.Path();
    UploadTree(copy, tree);
    ExpectTreeAt(dest.Path(), tree, "");
}

TEST(UploadTest, WrongPasswordNamesTheFileFirst) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(SftpServer);
    ShopTree tree(std::vector<std::string>{});
    AddOddNames(tree);
    const std::string path = tree.Path(tree.Files()[1]); // "Shop 1/caisse/a b.txt"
    FtpServer ftp;
    SftpServer sftp;
    sftp.AddUploadDir("Shop 1");
    for (const PeerServer* server :
         {static_cast<const PeerServer*>(&ftp), static_cast<const PeerServer*>(&sftp)}) {
        bool isFtp = server == &ftp;
        UploadConfig config(isFtp ? ttFtp : ttSftp, *server, isFtp ? ftp.User() : sftp.User(),
                            "wrong-password");
        TransferProbe probe;
        TDestinationTransfer transfer(probe.Hooks());
        transfer.Prepare(config, 0);
        const std::string message = "a b.txt: " + CurlErrorText(CURLE_LOGIN_DENIED);
        EXPECT_EQ(TransferError(transfer, path), message);
        EXPECT_EQ(probe.Errors(),
                  std::vector<std::string>{"Copie impossible de a b.txt vers Shop 1/caisse : " +
                                           message});
        EXPECT_EQ(probe.lastFiles, (std::vector<LastFile>{{path, false, 2}}));
    }
    EXPECT_FALSE(FileExists(ftp.RootDir() + "/Shop 1/caisse/a b.txt"));
    EXPECT_FALSE(FileExists(sftp.RootDir() + "/Shop 1/caisse/a b.txt"));
}

TEST(UploadTest, ServerDownFailsThenTheFileGoesOnceItIsUp) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    ShopTree tree;
    const auto& file = tree.Files()[4];
    TransferProbe probe;
    TDestinationTransfer transfer(probe.Hooks());
    {
        TTransportConfig config;
        config.Transport = ttFtp;
        config.Destination[0] = "127.0.0.1";
        config.Port = ClosedPort();
        transfer.Prepare(config, 0);
        EXPECT_EQ(TransferError(transfer, tree.Path(file)),
                  "a.txt: " + CurlErrorText(CURLE_COULDNT_CONNECT));
        transfer.Finish();
    }
    EXPECT_EQ(probe.lastFiles.back().ok, false);

    FtpServer server;
    UploadConfig config(ttFtp, server, server.User(), server.Password());
    transfer.Prepare(config, 0);
    transfer.Transfer(tree.Path(file));
    transfer.Finish();
    EXPECT_EQ(probe.lastFiles.back().ok, true);
    EXPECT_EQ(ReadTextFile(server.RootDir() + "/" + file.destination), file.content);
}

TEST(UploadTest, ThroughSocks5ProxyWithUserAndPassword) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(SftpServer);
    SKIP_UNLESS_AVAILABLE(Socks5Proxy);
    Socks5Proxy proxy;
    ShopTree tree;
    {
        FtpServer server(FtpOptions{.tls = true});
        UploadConfig config(ttFtps, server, server.User(), server.Password());
        config.UseProxy(proxy, proxy.Password());
        UploadTree(config, tree);
        ExpectTreeAt(server.RootDir(), tree, server.LogPath());
    }
    SftpServer server;
    server.AddUploadDir("SHOP1");
    server.AddUploadDir("export");
    UploadConfig config(ttSftp, server, server.User(), server.Password());
    config.UseProxy(proxy, proxy.Password());
    UploadTree(config, tree);
    ExpectTreeAt(server.RootDir(), tree, server.LogPath());

    // The proxy refuses a wrong password: nothing reaches the server.
    fs::remove_all(server.RootDir() + "/SHOP1/caisse");
    config.UseProxy(proxy, "wrong");
    TDestinationTransfer transfer({});
    transfer.Prepare(config, 0);
    std::string error = TransferError(transfer, tree.Path(tree.Files()[4]));
    EXPECT_EQ(error.rfind("a.txt: ", 0), 0u) << error;
    EXPECT_GT(error.size(), 7u);
    EXPECT_FALSE(FileExists(server.RootDir() + "/SHOP1/caisse/a.txt"));
}

// The transfer handle's options, in the order they are set: the set-up of the destination,
// then the four of each upload.
TEST(UploadTest, OptionsInTheirOrder) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    FtpServer server(FtpOptions{.tls = true});
    ShopTree tree;
    UploadConfig config(ttFtps, server, server.User(), server.Password());
    config.CurlProxy = "Socks5";
    config.ProxyHost = "127.0.0.1";
    config.ProxyPort = ClosedPort();
    config.ProxyUser = "pu";
    config.ProxyPassword = "pp";
    TransferProbe probe;
    TDestinationTransfer transfer(probe.Hooks());
    transfer.Prepare(config, 0);
    using Options = std::vector<std::pair<CURLoption, std::string>>;
    const Options common = {
        {CURLOPT_TIMEOUT, "120"},
        {CURLOPT_CONNECTTIMEOUT, "30"},
        {CURLOPT_FTP_RESPONSE_TIMEOUT, "100"},
        {CURLOPT_USERPWD, server.User() + ":" + server.Password()},
        {CURLOPT_SSL_VERIFYPEER, "0"},
        {CURLOPT_SSL_VERIFYHOST, "0"},
        {CURLOPT_FTP_USE_EPSV, "0"},
    };
    const Options tls = {
        {CURLOPT_USE_SSL, std::to_string(CURLUSESSL_ALL)},
        {CURLOPT_SSLVERSION, std::to_string(static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                            static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2))},
    };
    const Options proxy = {
        {CURLOPT_PROXY, "socks5://127.0.0.1:" + std::to_string(config.ProxyPort)},
        {CURLOPT_PROXYAUTH, "-17"},
        {CURLOPT_PROXYUSERPWD, "pu:pp"},
    };
    const Options upload = {{CURLOPT_UPLOAD, "1"},
                            {CURLOPT_FTP_CREATE_MISSING_DIRS, "1"},
                            {CURLOPT_WRITEFUNCTION, "DiscardAnswer"}};
    auto join = [](std::initializer_list<Options> parts) {
        Options all;
        for (const Options& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    EXPECT_EQ(probe.options, join({common, tls, proxy, upload}));

    // Without proxy, as plain FTP: no TLS and no proxy options; each upload adds its own.
    config.Transport = ttFtp;
    config.CurlProxy.clear();
    config.Port = server.Port();
    FtpServer plain;
    config.Port = plain.Port();
    probe.Clear();
    transfer.Prepare(config, 0);
    const auto& file = tree.Files()[3];
    transfer.Transfer(tree.Path(file));
    const Options perUpload = {
        {CURLOPT_URL, "ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/SHOP1/caisse/b.txt"},
        {CURLOPT_INFILESIZE_LARGE, std::to_string(file.content.size())},
        {CURLOPT_READFUNCTION, "CurlReadFromStream"},
        {CURLOPT_READDATA, "source file"},
    };
    EXPECT_EQ(probe.options, join({common, upload, perUpload}));
    EXPECT_TRUE(probe.Errors().empty());

    // SFTP sets the same options as FTP.
    config.Transport = ttSftp;
    probe.Clear();
    transfer.Prepare(config, 0);
    EXPECT_EQ(probe.options, join({common, upload}));
}

TEST(UploadTest, DetailedLogShowsTheConnectionAndCopiesLibcurlsLog) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(Socks5Proxy);
    ASSERT_TRUE(CrtLoaded);
    FtpServer server;
    Socks5Proxy proxy;
    ShopTree tree;
    TempDir logDir;
    UploadConfig config(ttFtp, server, server.User(), server.Password());
    config.UseProxy(proxy, proxy.Password());
    config.CurlProxy = "Socks5";
    config.LogDetailed = true;
    TransferProbe probe;
    TDestinationTransfer transfer(probe.Hooks());
    transfer.DetailedLogPath = logDir.File("ftp_detailed_log.txt");
    transfer.Prepare(config, 0);
    const std::string connection =
        "Connection \xc3\xa0 127.0.0.1:" + std::to_string(server.Port()) + " avec \"" +
        server.User() + "\" le mot de passe \"" + server.Password() +
        "\" via 127.0.0.1:" + std::to_string(proxy.Port()) + " as \"" + proxy.User() +
        "\" password \"" + proxy.Password() + "\" (method Socks5)";
    ASSERT_EQ(probe.log, (std::vector<LoggedLine>{{0, connection}}));

    const auto& file = tree.Files()[4];
    probe.Clear();
    // A log file left readable by others (an earlier version made it so) is made private:
    // libcurl's log shows the FTP password.
    WriteTextFile(transfer.DetailedLogPath, "old");
    ASSERT_EQ(chmod(transfer.DetailedLogPath.c_str(), 0644), 0);
    transfer.Transfer(tree.Path(file));
    struct stat st;
    ASSERT_EQ(stat(transfer.DetailedLogPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<LoggedLine> fileLines;
    std::ifstream in(transfer.DetailedLogPath);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        fileLines.push_back({0, line});
    }
    EXPECT_EQ(probe.log, fileLines);
    std::string log = ReadTextFile(transfer.DetailedLogPath);
    EXPECT_NE(log.find("STOR a.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("SOCKS5"), std::string::npos) << log;
    EXPECT_NE(log.find("PASS " + server.Password()), std::string::npos) << log;
    fs::remove(transfer.DetailedLogPath);
    transfer.Transfer(tree.Path(file));
    ASSERT_EQ(stat(transfer.DetailedLogPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failed upload: the log of that attempt comes first, then the error.
    probe.Clear();
    std::string missing = tree.Root() + "/SHOP1/caisse/missing.txt";
    EXPECT_NE(TransferError(transfer, missing), "");
    ASSERT_FALSE(probe.log.empty());
    EXPECT_EQ(probe.log.back().level, 3);
    EXPECT_EQ(ReadTextFile(transfer.DetailedLogPath), "");

    // Without LogDetailed: no detailed log, no line at all for a good upload.
    config.LogDetailed = false;
    fs::remove(transfer.DetailedLogPath);
    probe.Clear();
    transfer.Prepare(config, 0);
    transfer.Transfer(tree.Path(file));
    EXPECT_TRUE(probe.log.empty());
    EXPECT_FALSE(FileExists(transfer.DetailedLogPath));

    // A program directory where the log cannot be written: the upload goes without it, and
    // libcurl writes nothing on the standard error either.
    config.LogDetailed = true;
    transfer.DetailedLogPath = logDir.File("missing/ftp_detailed_log.txt");
    transfer.Prepare(config, 0);
    probe.Clear();
    testing::internal::CaptureStderr();
    transfer.Transfer(tree.Path(file));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(probe.log.empty());
    EXPECT_EQ(probe.lastFiles.back().ok, true);
    EXPECT_FALSE(FileExists(transfer.DetailedLogPath));

    // A link in the log's place is not followed: the upload goes without the log, and the
    // file that the link points to is neither written nor made private.
    transfer.DetailedLogPath = logDir.File("ftp_detailed_log.txt");
    fs::remove(transfer.DetailedLogPath);
    WriteTextFile(logDir.File("elsewhere"), "another file");
    ASSERT_EQ(chmod(logDir.File("elsewhere").c_str(), 0644), 0);
    fs::create_symlink(logDir.File("elsewhere"), transfer.DetailedLogPath);
    probe.Clear();
    transfer.Transfer(tree.Path(file));
    EXPECT_EQ(probe.lastFiles.back().ok, true);
    EXPECT_EQ(ReadTextFile(logDir.File("elsewhere")), "another file");
    ASSERT_EQ(stat(logDir.File("elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Without a proxy the connection line ends after the password.
    config.LogDetailed = true;
    config.CurlProxy.clear();
    probe.Clear();
    transfer.Prepare(config, 0);
    EXPECT_EQ(probe.log,
              (std::vector<LoggedLine>{{0, connection.substr(0, connection.find(" via "))}}));
}

// A file that gets shorter while it is sent is not recorded as sent, whatever the protocol
// says; one that grows is sent with the size it had when the upload began.
namespace {

// Stops an upload of a 1 GiB file (mostly a hole) to `server` once a part of it is on the
// server, in "Shop 1" for a name that an address and an SFTP command must quote: the part
// is removed and that is logged, nothing is recorded, and the next file goes as ever.
template <class Server> void StopRemovesThePartSent(TTransferType type, const Server& server) {
    ShopTree tree(std::vector<std::string>{});
    tree.Add("Shop 1/caisse/big \"1\".txt", "", "Shop 1/caisse/big \"1\".txt");
    tree.Add("Shop 1/caisse/small.txt", "small", "Shop 1/caisse/small.txt");
    const std::string big = tree.Path(tree.Files()[0]);
    fs::resize_file(big, 1ULL << 30);
    const std::string onServer = server.RootDir() + "/" + tree.Files()[0].destination;
    TransferProbe probe;
    TTransferHooks hooks = probe.Hooks();
    hooks.StopRequested = [&] {
        std::error_code ec;
        return fs::file_size(onServer, ec) > 0 && !ec;
    };
    TDestinationTransfer transfer(hooks);
    const UploadConfig config(type, server, server.User(), server.Password());
    transfer.Prepare(config, 0);
    EXPECT_THROW(transfer.Transfer(big), ETransferStopped);
    EXPECT_FALSE(fs::exists(onServer)) << LogTail(server.LogPath());
    EXPECT_EQ(probe.log, (std::vector<LoggedLine>{
                             {0, "big \"1\".txt : envoi interrompu, la partie envoy\xc3\xa9"
                                 "e a \xc3\xa9t\xc3\xa9 supprim\xc3\xa9"
                                 "e du serveur"}}));
    EXPECT_TRUE(probe.lastFiles.empty());
    transfer.Transfer(tree.Path(tree.Files()[1]));
    EXPECT_EQ(ReadTextFile(server.RootDir() + "/Shop 1/caisse/small.txt"), "small");
}

} // namespace

TEST(UploadTest, StopRemovesThePartSentFromTheServer) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(SftpServer);
    StopRemovesThePartSent(ttFtp, FtpServer());
    SftpServer sftp;
    sftp.AddUploadDir("Shop 1");
    StopRemovesThePartSent(ttSftp, sftp);
}

TEST(UploadTest, FileChangedWhileSent) {
    SKIP_UNLESS_AVAILABLE(FtpServer);
    SKIP_UNLESS_AVAILABLE(SftpServer);
    FtpServer ftp;
    SftpServer sftp;
    sftp.AddUploadDir("SHOP1");
    for (TTransferType type : {ttFtp, ttSftp}) {
        ShopTree tree;
        const auto& file = tree.Files()[4]; // 200005 bytes
        const std::string path = tree.Path(file);
        const PeerServer& server = type == ttFtp ? static_cast<const PeerServer&>(ftp) : sftp;
        UploadConfig config(type, server, type == ttFtp ? ftp.User() : sftp.User(),
                            type == ttFtp ? ftp.Password() : sftp.Password());
        const std::string root = type == ttFtp ? ftp.RootDir() : sftp.RootDir();
        TransferProbe probe;
        TDestinationTransfer transfer(probe.Hooks());
        transfer.Prepare(config, 0);

        // The file is open when the address is set: changed there, it changes under the upload.
        probe.onOption = [&](CURLoption option, const std::string&) {
            if (option == CURLOPT_URL)
                fs::resize_file(path, 1000);
        };
        std::string error = TransferError(transfer, path);
        EXPECT_EQ(error.rfind("a.txt: ", 0), 0u) << error;
        EXPECT_GT(error.size(), 7u);
        EXPECT_EQ(probe.lastFiles, (std::vector<LastFile>{{path, false, 2}}));

        WriteTextFile(path, file.content);
        probe.onOption = [&](CURLoption option, const std::string&) {
            if (option == CURLOPT_URL)
                std::ofstream(path, std::ios::app) << "more";
        };
        transfer.Transfer(path);
        EXPECT_TRUE(ReadTextFile(root + "/" + file.destination) == file.content);
    }
}
