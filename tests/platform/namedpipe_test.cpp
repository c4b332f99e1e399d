/*
 * Tests the named-pipe layer built on Unix sockets: turning pipe paths into names, socket files in
 * the pipe directory with their modes and stale files, and the server's per-instance operations.
 * On an instance, Connect, Read and Write either finish at once or return Pending. Wait then takes
 * a stop event and returns 0 for it, or the instance index plus one, and GetResult collects the
 * byte count. Clients come through TPipeClient, CallNamedPipe, or RawConnect, which skips the
 * client's own steps. LengthServer runs that cycle on a thread for tests of whole exchanges.
 */
#include "platform/namedpipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/svcroot.h"
#include "tests/support/errorcode.h"
#include "tests/support/forked.h"
#include "tests/support/pipetest.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// The time-out for calls that should succeed; tests of refusals check instead that they end within
// a second or two.
constexpr int kTimeoutMs = 5000;

// Every test gets its own pipe namespace.
class NamedPipeTest : public ::testing::Test {
protected:
    PipeNamespace root_;
};

// A client socket connected without going through TPipeClient: it sits in the backlog until
// the server accepts it.
int RawConnect(const std::string& name) {
    // The same sequenced-packet type the test's other raw sockets use; the tests below rely on
    // message boundaries being kept.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = PipeSocketPath(name);
    std::strcpy(addr.sun_path, path.c_str());
    // On failure the descriptor is closed and -1 returned; callers assert a non-negative result.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves instance 0 until it is connected, from the test thread.
void WaitConnected(TNamedPipeServer& server, TManualResetEvent& stop) {
    int error = 0;
    // Connected means a client was already queued; otherwise the connect is pending, Wait must
    // report instance 0 (result 1), and GetResult finishes the admission.
    if (server.Connect(0, error) == TPipeStart::Connected)
        return;
    // An ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_EQ(server.Wait(stop, error), 1);
    uint32_t bytes = 0;
    ASSERT_TRUE(server.GetResult(0, bytes, error)) << error;
}

// Reads the next request of instance 0, waiting for it when needed.
TPipeStart ReadRequest(TNamedPipeServer& server, TManualResetEvent& stop, void* buffer,
                       uint32_t capacity, uint32_t& bytes, int& error) {
    // Completed and Failed come back at once; on Pending the helper waits for instance 0 and turns
    // GetResult into Completed or Failed. Completed with 0 bytes is either an empty message or a
    // client that left.
    TPipeStart start = server.Read(0, buffer, capacity, bytes, error);
    if (start != TPipeStart::Pending)
        return start;
    // EXPECT rather than ASSERT, since a gtest ASSERT needs a function returning void.
    EXPECT_EQ(server.Wait(stop, error), 1);
    return server.GetResult(0, bytes, error) ? TPipeStart::Completed : TPipeStart::Failed;
}

// --- pipe paths -------------------------------------------------------------------------------

TEST(PipePath, LocalPathGivesTheName) {
    EXPECT_EQ(PipeNameFromPath("\\\\.\\pipe\\KvSvcInfo"), "KvSvcInfo");
    // The prefix is matched regardless of case, and the name may contain spaces.
    EXPECT_EQ(PipeNameFromPath("\\\\.\\PIPE\\a b"), "a b");
}

TEST(PipePath, RemotePcFailsWithNetworkPathError) {
    try {
        // A server part other than "." names another PC.
        PipeNameFromPath("\\\\SHOP12\\pipe\\KvSvcInfo");
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Code, ERROR_BAD_NETPATH);
        EXPECT_NE(std::string(e.what()).find("network path"), std::string::npos);
    }
}

TEST(PipePath, MalformedPathsAndNamesAreRefused) {
    // No prefix, an empty name, a wrong prefix, a ".." name, a name with a slash, an empty server
    // part, and no separator after the prefix all give EINVAL.
    for (const char* path : {"KvSvcInfo", "\\\\.\\pipe\\", "\\\\.\\pip\\x", "\\\\.\\pipe\\..",
                             "\\\\.\\pipe\\a/b", "\\\\\\pipe\\x", "\\\\.\\pipe"})
        EXPECT_EQ(ErrorCodeOf([&] { PipeNameFromPath(path); }), EINVAL) << path;
}

TEST(PipePath, UnknownRemotePcFailsQuickly) {
    // The variable is pointed at an empty file for this call only and removed again afterwards;
    // the host under the reserved .invalid domain must fail within 2 s.
    setenv("SVCMGR_SSH_CONFIG", "/dev/null", 1);
    char answer[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCodeOf([&] {
                  CallNamedPipe("\\\\OTHERPC.invalid\\pipe\\KvSvcInfo", "x", 1, answer,
                                sizeof answer, kTimeoutMs);
              }),
              ERROR_BAD_NETPATH);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    unsetenv("SVCMGR_SSH_CONFIG");
}

// --- socket files -----------------------------------------------------------------------------

TEST_F(NamedPipeTest, SocketFileCarriesTheGivenModeAndGoesWithTheServer) {
    std::string path;
    {
        TNamedPipeServer open("Open", 1, PipeModeEveryone);
        TNamedPipeServer closed("Closed", 1, PipeModeOwnerOnly);
        struct stat st {};
        ASSERT_EQ(::stat(open.SocketPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Masking with 07777 drops the file-type bits: PipeModeEveryone gives 0666 and
        // PipeModeOwnerOnly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        ASSERT_EQ(::stat(closed.SocketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(open.SocketPath(), PipeDir() + "/Open");
        path = open.SocketPath();
    }
    // Once both servers are destroyed at the end of the block, the socket file is gone.
    EXPECT_FALSE(FileExists(path));
}

TEST_F(NamedPipeTest, StaleSocketIsReplacedLiveOneIsNot) {
    // A socket file without a server behind it, as a crashed run leaves it.
    {
        TNamedPipeServer crashed("P", 1, PipeModeEveryone);
        // The hard link keeps the socket file alive when the server's destructor removes its path;
        // renaming it back leaves a socket at P with no listener.
        ASSERT_EQ(::link(crashed.SocketPath().c_str(), (PipeDir() + "/keep").c_str()), 0);
    }
    ASSERT_EQ(::rename((PipeDir() + "/keep").c_str(), (PipeDir() + "/P").c_str()), 0);
    char answer[8];
    // A call to a socket with no listener fails with ENOENT, as for a missing pipe.
    EXPECT_EQ(ErrorCodeOf([&] { CallNamedPipe(PipePath("P"), "x", 1, answer, 8, kTimeoutMs); }),
              ENOENT);

    TNamedPipeServer server("P", 1, PipeModeEveryone);
    // The first server replaced the stale file; a second one on a live socket throws EADDRINUSE.
    EXPECT_EQ(ErrorCodeOf([] { TNamedPipeServer second("P", 1, PipeModeEveryone); }), EADDRINUSE);
    EXPECT_TRUE(FileExists(server.SocketPath())); // the second server left it alone
}

TEST_F(NamedPipeTest, ManagersBindReplacesALiveSocketAndItsClearingOnlyRemovesSockets) {
    int replacement = -1;
    {
        TNamedPipeServer served("M", 1, PipeModeEveryone);
        // Binds over the live socket and returns the new listener's descriptor; the 0600 mode
        // shows the file now belongs to the replacement, which is closed only at the end.
        replacement = ReplacePipeListener("M", PipeModeOwnerOnly);
        struct stat st {};
        ASSERT_EQ(::stat(served.SocketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // Destroying the first server does not remove a path that now belongs to the replacement.
    EXPECT_TRUE(FileExists(PipeSocketPath("M"))); // the replaced server left it alone
    WriteTextFile(PipeDir() + "/R", "data");
    // A regular file at the path is never replaced by a bind: EEXIST.
    EXPECT_EQ(ErrorCodeOf([] { ReplacePipeListener("R", PipeModeEveryone); }), EEXIST);
    // Clearing removes the socket M but keeps the regular file R and its contents.
    ClearPipeDirectory();
    EXPECT_FALSE(FileExists(PipeSocketPath("M")));
    EXPECT_EQ(ReadTextFile(PipeDir() + "/R"), "data");
    ::close(replacement);
}

// A service chooses its pipe names: names like the binder's temporary ones (its pid and a
// counter, easy to guess) do not fail the binds that come after them.
TEST_F(NamedPipeTest, PipesNamedLikeTheTemporariesOfABindDoNotFailIt) {
    ::mkdir(PipeDir().c_str(), 0755);
    // 300 sockets named dot-new, pid and counter take the names of the binder's temporaries; the
    // bind after them must still succeed.
    for (int n = 1; n <= 300; ++n) {
        sockaddr_un addr{AF_UNIX, {}};
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.new-%d-%d", PipeDir().c_str(),
                      ::getpid(), n);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ::close(ReplacePipeListener("Next", PipeModeEveryone));
}

TEST_F(NamedPipeTest, OtherFileAtThePipePathIsNotReplaced) {
    TNamedPipeServer first("Q", 1, PipeModeEveryone); // creates the pipe directory
    WriteTextFile(PipeDir() + "/R", "data");
    // A server cannot be created over a regular file either, and the file keeps its data.
    EXPECT_EQ(ErrorCodeOf([] { TNamedPipeServer s("R", 1, PipeModeEveryone); }), EEXIST);
    EXPECT_EQ(ReadTextFile(PipeDir() + "/R"), "data");
}

TEST_F(NamedPipeTest, MissingPipeFailsWithNotFound) {
    char answer[8];
    EXPECT_EQ(ErrorCodeOf([&] { CallNamedPipe(PipePath("None"), "x", 1, answer, 8, kTimeoutMs); }),
              ENOENT);
}

// A listener that another (non-root) user set up at a pipe path, admitting every client and
// waiting for its request: the client refuses it before it sends anything.
TEST_F(NamedPipeTest, ListenerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    // Without root the child cannot drop to another user, so the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::mkdir(PipeDir().c_str(), 0777), 0);
    ChildNotice listening, requestSeen;
    // The lambda runs in a forked child, which reports through the two notices made before the
    // fork.
    pid_t impostor = StartForked([&] {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, PipeSocketPath("Foreign").c_str());
        // Bound as root, listening as "nobody": the listener's credentials are nobody's.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(addr.sun_path, 0666) != 0 || !DropRootRights() || ::listen(fd, 8) != 0)
            return;
        listening.Notify();
        for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
            char buffer[64];
            ::send(client, "\x01", 1, MSG_NOSIGNAL); // "admitted"
            if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                requestSeen.Notify();
                ::send(client, "forged", 6, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    });
    ASSERT_TRUE(listening.Wait(kTimeoutMs));
    char answer[8];
    EXPECT_EQ(ErrorCodeOf(
                  [&] { CallNamedPipe(PipePath("Foreign"), "secret", 6, answer, 8, kTimeoutMs); }),
              EACCES);
    // Both the one-call path and a plain client constructor refuse with EACCES.
    EXPECT_EQ(ErrorCodeOf([] { TPipeClient client(PipePath("Foreign"), kTimeoutMs); }), EACCES);
    // The 200 ms wait must fail: no request ever reached the child.
    EXPECT_FALSE(requestSeen.Wait(200));
    // The child accepts forever, so it is killed and reaped.
    KillAndReap(impostor);
}

// --- instance operations ----------------------------------------------------------------------

TEST_F(NamedPipeTest, ClientWaitingBeforeConnectIsAdmittedAtOnce) {
    TNamedPipeServer server("A", 1, PipeModeEveryone);
    int raw = RawConnect("A");
    ASSERT_GE(raw, 0);
    int error = 0;
    // The client was queued before Connect, so Connect admits it at once and sends the admission
    // byte read next.
    EXPECT_EQ(server.Connect(0, error), TPipeStart::Connected);
    unsigned char token = 0;
    EXPECT_EQ(::recv(raw, &token, 1, 0), 1); // the admission message
    ::close(raw);
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundariesAndLimit) {
    TNamedPipeServer server("B", 1, PipeModeEveryone);
    TManualResetEvent stop;
    // The client runs on its own thread while the test thread serves.
    auto client = std::async(std::launch::async, [&] {
        TPipeClient c(PipePath("B"), kTimeoutMs);
        std::string exact(PipeMessageMax, 'x');
        c.Send("one", 3);
        c.Send("two!", 4);
        c.Send("", 0);
        c.Send(exact.data(), exact.size());
        std::string overlong(PipeMessageMax + 1, 'y');
        c.Send(overlong.data(), overlong.size());
    });
    WaitConnected(server, stop);
    std::vector<char> buffer(PipeMessageMax);
    uint32_t bytes = 0;
    int error = 0;
    ASSERT_EQ(ReadRequest(server, stop, buffer.data(), PipeMessageMax, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(std::string(buffer.data(), bytes), "one");
    ASSERT_EQ(ReadRequest(server, stop, buffer.data(), PipeMessageMax, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(std::string(buffer.data(), bytes), "two!");
    ASSERT_EQ(ReadRequest(server, stop, buffer.data(), PipeMessageMax, bytes, error),
              TPipeStart::Completed);
    // An empty message reads as Completed with 0 bytes, the same as a client that left.
    EXPECT_EQ(bytes, 0u); // an empty message
    ASSERT_EQ(ReadRequest(server, stop, buffer.data(), PipeMessageMax, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(bytes, PipeMessageMax);
    // One byte over PipeMessageMax is refused with EMSGSIZE, not cut short.
    EXPECT_EQ(ReadRequest(server, stop, buffer.data(), PipeMessageMax, bytes, error),
              TPipeStart::Failed);
    EXPECT_EQ(error, EMSGSIZE);
    // get rethrows anything the client thread threw.
    client.get();
}

TEST_F(NamedPipeTest, WriteToClientThatLeftFails) {
    TNamedPipeServer server("C", 1, PipeModeEveryone);
    TManualResetEvent stop;
    // The client is built and destroyed at once, so it connects and leaves.
    std::thread([&] { TPipeClient c(PipePath("C"), kTimeoutMs); }).detach();
    WaitConnected(server, stop);
    // The client is gone once its end reads as closed.
    char buffer[8];
    // bytes starts at 1, so reading 0 afterwards shows the read set it.
    uint32_t bytes = 1;
    int error = 0;
    ASSERT_EQ(ReadRequest(server, stop, buffer, sizeof buffer, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(bytes, 0u);
    // A write after the client left fails with EPIPE.
    EXPECT_EQ(server.Write(0, "late", 4, bytes, error), TPipeStart::Failed);
    EXPECT_EQ(error, EPIPE);
}

TEST_F(NamedPipeTest, WriteStaysPendingUntilTheClientReads) {
    TNamedPipeServer server("D", 1, PipeModeEveryone);
    TManualResetEvent stop;
    std::promise<void> filled;
    std::atomic<int> received{0};
    std::thread client([&] {
        TPipeClient c(PipePath("D"), kTimeoutMs);
        // The client does not read until the server has filled the socket.
        filled.get_future().wait();
        std::vector<char> buffer(PipeMessageMax);
        try {
            for (;;) {
                // Each message read counts; the loop ends at the first error, which comes once the
                // server disconnects.
                c.Receive(buffer.data(), buffer.size(), 2000);
                ++received;
            }
        } catch (const EOSError&) {
        }
    });
    WaitConnected(server, stop);
    std::vector<char> message(PipeMessageMax, 'm');
    uint32_t bytes = 0;
    int error = 0;
    int sent = 0;
    // Writes until one does not complete; the 10000 limit stops the test if the socket never
    // fills.
    while (server.Write(0, message.data(), PipeMessageMax, bytes, error) == TPipeStart::Completed) {
        ASSERT_EQ(bytes, PipeMessageMax);
        ASSERT_LT(++sent, 10000);
    }
    filled.set_value(); // the socket is full: the write is pending
    // The pending write completes as the client drains the socket.
    ASSERT_EQ(server.Wait(stop, error), 1);
    ASSERT_TRUE(server.GetResult(0, bytes, error));
    EXPECT_EQ(bytes, PipeMessageMax);
    server.Disconnect(0, error);
    client.join();
    // All completed writes plus the one that was pending.
    EXPECT_EQ(received.load(), sent + 1);
}

TEST_F(NamedPipeTest, StopEventComesBeforeSignaledInstances) {
    TNamedPipeServer server("E", 2, PipeModeEveryone);
    TManualResetEvent stop;
    // Signals instance 1, so Wait returns 2.
    server.SetEvent(1);
    int error = 0;
    EXPECT_EQ(server.Wait(stop, error), 2);
    stop.Set();
    // With instance 1 still signaled, a set stop event wins: 0.
    EXPECT_EQ(server.Wait(stop, error), 0);
    EXPECT_TRUE(stop.IsSet()); // manual reset: it stays signaled
    stop.Reset();
    EXPECT_FALSE(stop.IsSet());
}

// An instance whose operations keep completing at once stays signaled from one wait to the
// next; the tests below leave instance 0 signaled like that and check that the server still
// looks after everybody else.

TEST_F(NamedPipeTest, SignaledInstancesTakeTurnsWithNewcomers) {
    TNamedPipeServer server("K", 2, PipeModeEveryone);
    TManualResetEvent stop;
    int holder = RawConnect("K");
    ASSERT_GE(holder, 0);
    int error = 0;
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected);
    // Instance 0 now stays signaled although nothing is pending on it.
    server.SetEvent(0);
    // Pending, since instance 0 took the only queued client.
    ASSERT_EQ(server.Connect(1, error), TPipeStart::Pending);
    auto client = std::async(std::launch::async, [] {
        TPipeClient c(PipePath("K"), kTimeoutMs);
        return true;
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int result = 0;
    // Instance 0 keeps answering 1; the loop waits up to 5 s for instance 1 to be reported.
    while (result != 2 && std::chrono::steady_clock::now() < deadline)
        result = server.Wait(stop, error);
    ASSERT_EQ(result, 2) << "instance 1 never got its client";
    uint32_t bytes = 0;
    EXPECT_TRUE(server.GetResult(1, bytes, error));
    EXPECT_TRUE(client.get());
    // Both signaled: they come in turn.
    server.SetEvent(1);
    int first = server.Wait(stop, error);
    int second = server.Wait(stop, error);
    // With both signaled, successive waits must not report the same instance twice in a row.
    EXPECT_NE(first, second);
    ::close(holder);
}

TEST_F(NamedPipeTest, BusyInstanceThatStaysSignaledRefusesNewcomersAtOnce) {
    TNamedPipeServer server("L", 1, PipeModeEveryone);
    TManualResetEvent stop;
    int holder = RawConnect("L");
    ASSERT_GE(holder, 0);
    int error = 0;
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected);
    server.SetEvent(0);
    auto start = std::chrono::steady_clock::now();
    auto newcomer = std::async(std::launch::async, [] {
        char answer[8];
        return ErrorCodeOf([&] { CallNamedPipe(PipePath("L"), "x", 1, answer, 8, kTimeoutMs); });
    });
    // The server keeps serving instance 0 (every Wait must be 1) while the newcomer is answered.
    while (newcomer.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() - start < 10s)
        ASSERT_EQ(server.Wait(stop, error), 1);
    // Refused as busy within 2 s, not after the full kTimeoutMs.
    EXPECT_EQ(newcomer.get(), ERROR_PIPE_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(holder);
}

TEST_F(NamedPipeTest, NewcomerWaitsWhileTheSignaledInstanceLosesItsClient) {
    // The only instance has answered its client, which has read the answer and left; the
    // server has not looked at the instance yet. A newcomer then is not refused: the instance
    // is about to be free.
    TNamedPipeServer server("M", 1, PipeModeEveryone);
    TManualResetEvent stop;
    int holder = RawConnect("M");
    ASSERT_GE(holder, 0);
    int error = 0;
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected);
    server.SetEvent(0);
    unsigned char token = 0;
    ASSERT_EQ(::recv(holder, &token, 1, 0), 1); // as a client does, before it goes
    ::close(holder);
    auto newcomer = std::async(std::launch::async, [] {
        char answer[8];
        TPipeClient c(PipePath("M"), kTimeoutMs);
        c.Send("hi", 2);
        return c.Receive(answer, sizeof answer, kTimeoutMs);
    });
    // Lets the newcomer queue up before the server looks at the instance.
    std::this_thread::sleep_for(50ms); // the newcomer is in the queue of the listening socket
    ASSERT_EQ(server.Wait(stop, error), 1);
    // The server finds the client gone, disconnects and listens again: the newcomer gets in.
    char buffer[8];
    uint32_t bytes = 1;
    ASSERT_EQ(ReadRequest(server, stop, buffer, sizeof buffer, bytes, error),
              TPipeStart::Completed);
    // 0 bytes: the holder closed its end.
    ASSERT_EQ(bytes, 0u);
    server.Disconnect(0, error);
    // Connected at once because the newcomer is already queued.
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected); // the newcomer waited
    ASSERT_EQ(ReadRequest(server, stop, buffer, sizeof buffer, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(server.Write(0, "ok", 2, bytes, error), TPipeStart::Completed);
    // The newcomer got the 2-byte answer.
    EXPECT_EQ(newcomer.get(), 2u);
}

TEST_F(NamedPipeTest, NewcomerWaitsWhileTheLastRequestOfALeavingClientIsServed) {
    TNamedPipeServer server("N", 1, PipeModeEveryone);
    TManualResetEvent stop;
    int holder = RawConnect("N");
    ASSERT_GE(holder, 0);
    int error = 0;
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected);
    unsigned char token = 0;
    ASSERT_EQ(::recv(holder, &token, 1, 0), 1);
    char buffer[8];
    uint32_t bytes = 0;
    // Pending, since the client has sent nothing yet.
    ASSERT_EQ(server.Read(0, buffer, sizeof buffer, bytes, error), TPipeStart::Pending);
    // The client sends its request and goes at once; a newcomer comes before the server
    // looks at the instance again.
    ASSERT_EQ(::send(holder, "req", 3, 0), 3);
    ::close(holder);
    auto newcomer = std::async(std::launch::async, [] {
        char answer[8];
        TPipeClient c(PipePath("N"), kTimeoutMs);
        c.Send("hi", 2);
        return c.Receive(answer, sizeof answer, kTimeoutMs);
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(server.Wait(stop, error), 1);
    ASSERT_TRUE(server.GetResult(0, bytes, error));
    EXPECT_EQ(bytes, 3u);
    // The request was read, but the client closed before the answer.
    EXPECT_EQ(server.Write(0, "ok", 2, bytes, error), TPipeStart::Failed); // in vain
    server.Disconnect(0, error);
    // The newcomer was kept waiting, not refused.
    ASSERT_EQ(server.Connect(0, error), TPipeStart::Connected);
    ASSERT_EQ(ReadRequest(server, stop, buffer, sizeof buffer, bytes, error),
              TPipeStart::Completed);
    EXPECT_EQ(server.Write(0, "ok", 2, bytes, error), TPipeStart::Completed);
    EXPECT_EQ(newcomer.get(), 2u);
}

// Serves `server` from a thread of its own: admits clients, answers each message with its
// length in decimal, drops clients that leave.
class LengthServer {
public:
    // thread_ is declared last, so Run starts only after the server, stop event, buffers and
    // answers are built.
    LengthServer(const std::string& name, int instances)
        : server_(name, instances, PipeModeEveryone), buffers_(instances),
          thread_([this] { Run(); }) {}
    // Setting the stop event makes Wait return 0, so Run returns and the join can end.
    ~LengthServer() {
        stop_.Set();
        thread_.join();
    }

private:
    void Run() {
        int n = server_.InstanceCount();
        std::vector<int> state(n, 0); // 0 connecting, 1 reading, 2 writing
        int error = 0;
        for (int i = 0; i < n; ++i)
            Listen(i, state);
        for (;;) {
            int r = server_.Wait(stop_, error);
            // Any result not above 0 ends the thread.
            if (r <= 0)
                return;
            int i = r - 1;
            uint32_t bytes = 0;
            // A failed result while reading or writing drops the client and listens again.
            if (!server_.GetResult(i, bytes, error) && state[i] != 0) {
                Listen(i, state);
                continue;
            }
            // A completed read of 0 bytes is treated as the client leaving, so an empty message
            // also drops the client.
            if (state[i] == 1 && bytes == 0) {
                Listen(i, state);
                continue;
            }
            if (state[i] == 1) {
                // A 5-byte message "hello" gives the answer "5"; the answer is kept in a member so
                // it lives until the write completes. answer_ has 8 entries, so instance indices
                // must stay below 8.
                answer_[i] = std::to_string(bytes);
                state[i] = 2;
                server_.Write(i, answer_[i].data(), answer_[i].size(), bytes, error);
                continue;
            }
            // Reached after a connect or a write completes: the next message is read; a pending
            // read is taken up by a later Wait.
            state[i] = 1;
            if (server_.Read(i, buffers_[i].data(), PipeMessageMax, bytes, error) ==
                TPipeStart::Failed)
                Listen(i, state);
        }
    }
    void Listen(int i, std::vector<int>& state) {
        int error = 0;
        // Every new listen first disconnects the instance and resets its state to connecting.
        server_.Disconnect(i, error);
        state[i] = 0;
        // SetEvent makes the next Wait report an instance connected at once, so Run moves it to
        // reading as if its connect had completed later.
        if (server_.Connect(i, error) == TPipeStart::Connected)
            server_.SetEvent(i);
    }

    TNamedPipeServer server_;
    TManualResetEvent stop_;
    // One buffer of PipeMessageMax bytes per instance, used by its pending read.
    std::vector<std::array<char, PipeMessageMax>> buffers_;
    std::string answer_[8];
    std::thread thread_;
};

TEST_F(NamedPipeTest, OneCallTransactionAndBusyInstances) {
    LengthServer server("G", 2);
    char answer[32];
    size_t n = CallNamedPipe(PipePath("G"), "hello", 5, answer, sizeof answer, kTimeoutMs);
    EXPECT_EQ(std::string(answer, n), "5");

    TPipeClient first(PipePath("G"), kTimeoutMs);
    TPipeClient second(PipePath("G"), kTimeoutMs);
    auto start = std::chrono::steady_clock::now();
    try {
        // Two held clients take both instances, so a third call must be refused.
        CallNamedPipe(PipePath("G"), "x", 1, answer, sizeof answer, kTimeoutMs);
        FAIL() << "a third client was admitted by two instances";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Code, ERROR_PIPE_BUSY);
        EXPECT_STREQ(e.what(), "All pipe instances are busy.");
    }
    // The refusal is quick, not a wait for kTimeoutMs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // Both admitted clients are still served.
    first.Send("abc", 3);
    EXPECT_EQ(first.Receive(answer, sizeof answer, kTimeoutMs), 1u);
    EXPECT_EQ(answer[0], '3');
    // Closing the second client frees its instance, so the next call is admitted.
    second.Close();
    n = CallNamedPipe(PipePath("G"), "hello!", 6, answer, sizeof answer, kTimeoutMs);
    EXPECT_EQ(std::string(answer, n), "6");
}

TEST_F(NamedPipeTest, SequentialClientsOfOneInstanceAreNeverRefused) {
    LengthServer server("H", 1);
    char answer[32];
    // 300 back-to-back calls on one instance: each must find it free again, never busy.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(CallNamedPipe(PipePath("H"), "abcd", 4, answer, sizeof answer, kTimeoutMs), 1u)
            << "call " << i;
}

TEST_F(NamedPipeTest, ClientErrorsOfAnExchange) {
    LengthServer server("I", 1);
    TPipeClient client(PipePath("I"), kTimeoutMs);
    char small[1];
    // The answer "10" is two bytes.
    client.Send("0123456789", 10); // answer "10" does not fit in one byte
    EXPECT_EQ(ErrorCodeOf([&] { client.Receive(small, sizeof small, kTimeoutMs); }), EMSGSIZE);
    // Nothing more comes: the wait ends with a time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCodeOf([&] { client.Receive(small, sizeof small, 100); }), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // An overlong message makes the server drop the client.
    std::string overlong(PipeMessageMax + 1, 'z');
    client.Send(overlong.data(), overlong.size());
    char answer[32];
    // The server drops the client after the overlong message, so the receive fails with EPIPE.
    EXPECT_EQ(ErrorCodeOf([&] { client.Receive(answer, sizeof answer, kTimeoutMs); }), EPIPE);
}

TEST_F(NamedPipeTest, ServerThatNeverAdmitsTimesOut) {
    TNamedPipeServer server("J", 1, PipeModeEveryone); // nobody serves it
    char answer[8];
    auto start = std::chrono::steady_clock::now();
    // The server never calls Connect, so a 200 ms call times out.
    EXPECT_EQ(ErrorCodeOf([&] { CallNamedPipe(PipePath("J"), "x", 1, answer, 8, 200); }),
              ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
