#include "platform/svcmgr/svcmgr_logon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fdwrite.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"
#include "platform/uniquefd.h"
#include "platform/writabledirs.h"

namespace {

constexpr const char* PamServiceName = "svcmgr";

bool IsLocalSystemName(const std::string& name) {
    static const char* const localSystem = "localsystem";
    if (name.size() != std::strlen(localSystem))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != localSystem[i])
            return false;
    }
    return true;
}

// Answers PAM's prompts: the password for hidden prompts, the user name for visible ones.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const auto* credentials = static_cast<const std::pair<std::string, std::string>*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answer = credentials->second.c_str();
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = credentials->first.c_str();
            break;
        default: // information and error texts need no answer
            break;
        }
        if (answer) {
            replies[i].resp = strdup(answer);
            if (!replies[i].resp) {
                for (int j = 0; j < i; ++j)
                    std::free(replies[j].resp);
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// PAM modules sleep after a failure to slow down guessing; only administrators may start
// services here, so the delay would only hold up the manager's answer.
void NoFailDelay(int, unsigned, void*) {}

// Closes every descriptor but `keep`: a child that takes an account's identity holds none of
// the manager's (its clients, its services' channels, its log).
bool KeepOnlyDescriptor(int keep) {
    const unsigned kept = static_cast<unsigned>(keep);
    return (kept == 0 || close_range(0, kept - 1, 0) == 0) && close_range(kept + 1, ~0U, 0) == 0;
}

// Runs `work` in a child process (fork), which writes its answer to the descriptor it is
// given and ends without running the caller's exit handlers, so that whatever the work leaves
// behind (library state, identities taken) stays out of the caller. Returns what the child
// wrote (at most `maxAnswer` bytes) by the time it closed its end or `timeoutMs` passed; the
// child is killed and reaped then. Raises EOSError when no child could be made.
std::string RunApart(const std::function<void(int)>& work, size_t maxAnswer, int timeoutMs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw OSErrorFromErrno(errno);
    TUniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t child = fork();
    if (child < 0)
        throw OSErrorFromErrno(errno);
    if (child == 0) {
        try {
            work(writeEnd.Get());
        } catch (...) {
            // Never back into the caller's loop: the child only answers.
        }
        _exit(0);
    }
    writeEnd.Reset();
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (answer.size() < maxAnswer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{readEnd.Get(), POLLIN, 0};
        int n = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char buffer[600];
        ssize_t got =
            read(readEnd.Get(), buffer, std::min(sizeof buffer, maxAnswer - answer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answer;
}

} // namespace

TLogonAccount ParseLogonAccount(const std::string& serviceStartName) {
    std::string name = serviceStartName;
    size_t backslash = name.rfind('\\');
    if (backslash != std::string::npos)
        name = name.substr(backslash + 1);
    TLogonAccount account;
    if (name.empty() || IsLocalSystemName(name))
        return account;
    account.LocalSystem = false;
    account.UserName = name;
    return account;
}

bool CheckLogonPassword(const std::string& userName, const std::string& password,
                        std::string& why) {
    TLogonSession session;
    return session.Authenticate(userName, password, why);
}

bool CheckLogonPasswordApart(const std::string& userName, const std::string& password,
                             std::string& why, int timeoutMs) {
    std::string answer;
    try {
        // The child writes "1" or "0" and the reason.
        answer = RunApart(
            [&](int out) {
                std::string reason;
                bool ok = CheckLogonPassword(userName, password, reason);
                WriteAll(out, (ok ? "1" : "0") + reason.substr(0, 512));
            },
            600, timeoutMs);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (answer.empty()) {
        why = std::strerror(ETIMEDOUT);
        return false;
    }
    why = answer.substr(1);
    return answer[0] == '1';
}

std::vector<std::string> UnwritableDirectoriesAs(const std::string& userName, uid_t uid, gid_t gid,
                                                 const std::vector<std::string>& directories,
                                                 int timeoutMs) {
    // The child takes the account's identity for good, then answers one letter per directory
    // in their order: 'w' writable, 'u' not. Only the letters are taken from it; the paths
    // answered are the caller's own.
    std::string answer = RunApart(
        [&](int out) {
            if (!KeepOnlyDescriptor(out) || initgroups(userName.c_str(), gid) != 0 ||
                setgid(gid) != 0 || setuid(uid) != 0) {
                WriteAll(out, "!" + std::to_string(errno));
                return;
            }
            for (const std::string& directory : directories)
                WriteAll(out, UnwritableDirectories({directory}).empty() ? "w" : "u");
        },
        directories.size() + 16, timeoutMs);
    if (!answer.empty() && answer[0] == '!')
        throw EOSError(EPERM,
                       svcproto::Format(svctext::ErrCannotSwitchUser, userName.c_str(),
                                        SysErrorMessage(std::atoi(answer.c_str() + 1)).c_str()));
    // A directory that got no answer in time (a hung mount, say) counts as not writable.
    std::vector<std::string> unwritable;
    for (size_t i = 0; i < directories.size(); ++i)
        if (i >= answer.size() || answer[i] != 'w')
            unwritable.push_back(directories[i]);
    return unwritable;
}

TLogonSession::~TLogonSession() {
    Close();
}

bool TLogonSession::Authenticate(const std::string& userName, const std::string& password,
                                 std::string& why) {
    Close();
    if (password.empty()) {
        why = pam_strerror(nullptr, PAM_AUTH_ERR);
        return false;
    }
    // The conversation reads the name and password from this object for as long as the
    // transaction lasts.
    conversationData_ = {userName, password};
    pam_conv conversation{Converse, &conversationData_};
    pam_handle_t* handle = nullptr;
    int result = pam_start(PamServiceName, userName.c_str(), &conversation, &handle);
    if (result != PAM_SUCCESS) {
        why = pam_strerror(handle, result);
        if (handle)
            pam_end(handle, result);
        return false;
    }
    handle_ = handle;
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
    result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    lastResult_ = result;
    if (result != PAM_SUCCESS) {
        why = pam_strerror(handle, result);
        Close();
        return false;
    }
    return true;
}

bool TLogonSession::OpenSession(std::string& why) {
    auto* handle = static_cast<pam_handle_t*>(handle_);
    if (!handle) {
        why = pam_strerror(nullptr, PAM_SYSTEM_ERR);
        return false;
    }
    int result = pam_setcred(handle, PAM_ESTABLISH_CRED | PAM_SILENT);
    credentialsSet_ = result == PAM_SUCCESS;
    if (result == PAM_SUCCESS)
        result = pam_open_session(handle, PAM_SILENT);
    sessionOpen_ = result == PAM_SUCCESS;
    lastResult_ = result;
    if (result != PAM_SUCCESS) {
        why = pam_strerror(handle, result);
        return false;
    }
    return true;
}

void TLogonSession::Close() {
    auto* handle = static_cast<pam_handle_t*>(handle_);
    if (!handle)
        return;
    if (sessionOpen_)
        pam_close_session(handle, PAM_SILENT);
    if (credentialsSet_)
        pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT);
    pam_end(handle, lastResult_);
    handle_ = nullptr;
    conversationData_ = {};
    sessionOpen_ = credentialsSet_ = false;
    lastResult_ = 0;
}
