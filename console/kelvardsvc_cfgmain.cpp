/*
 * Main window of this service's console, together with the rules for the service's logon account.
 * FormCreate fills in the service's names and class references, runs the base window's creation,
 * then sets this console's captions. The account comes from the working copy of the configuration.
 * CheckServiceAccount asks the manager whether that account can write the configured directories,
 * ChangeServiceAccount applies it, and AccountChangeRestoresConfiguration tells whether the
 * configuration asks for local system while the service logs on as someone else.
 */
#include "console/kelvardsvc_cfgmain.h"

#include <QLabel>
#include <QTabWidget>
#include <cerrno>

#include "common/langtext.h"
#include "common/strutil.h"
#include "console/framework/oserror.h"
#include "console/kelvardsvc_configdlg2.h"
#include "platform/remotepc.h"
#include "platform/svcmgr/svcmgr_logon.h"
#include "platform/svcmgr/svcmgr_types.h"

void CheckServicePassword(const std::string& Account, const std::string& Password) {
    if (Utf8Length(Password) > MaxServicePasswordLength)
        throw Exception(Format(langtext::KvPasswordTooLong, Account.c_str()));
    // Bytes are tested unsigned, so the bytes of multi-byte UTF-8 characters pass and only
    // controls below 32 and 127 are refused.
    for (unsigned char c : Password)
        if (c < 32 || c == 127)
            throw Exception(Format(langtext::KvPasswordControlChar, Account.c_str()));
}

TServiceAccount ServiceAccountFor(const TTransportConfig& Config) {
    // Transport ttCopy with Username svcuser gives svcuser and its checked password; any other
    // transport, an empty user or the local system name in any case gives local system with an
    // empty password.
    const bool rootAccount = Config.Transport != ttCopy || Config.Username.empty() ||
                             SameText(Config.Username, LocalSystemAccount);
    if (rootAccount)
        return {LocalSystemAccount, ""};
    CheckServicePassword(Config.Username, Config.Password);
    return {Config.Username, Config.Password};
}

TMainWnd::TMainWnd(TUiFacade& Ui, std::vector<std::string> Arguments, QWidget* Parent)
    : TSvcWndBase(Ui, std::move(Arguments), Parent) {}

void TMainWnd::FormCreate() {
    SettingsFileName = langtext::KvSettingsFileName;
    ServiceName = langtext::KvServiceName;
    LocalConfigFileName = langtext::KvLocalConfigFileName;
    InfoPipeName = langtext::KvInfoPipeName;
    ControlPipeName = langtext::KvControlPipeName;
    ConfigDlgClass = &TBaseSvcConfigDlg::Create<TKelvoSvcConfigDlg>;
    ConfigClass = &NewFtConfig<TTransportConfig>;
    TSvcWndBase::FormCreate();
    setWindowTitle(QString::fromStdString(langtext::KvMainCaption));
    findChild<QLabel*>("LabPc")->setText(QString::fromStdString(langtext::KvLabPc));
    auto* pages = findChild<QTabWidget*>("PgcMain");
    pages->setTabText(pages->indexOf(findChild<QWidget*>("TsHardware")),
                      QString::fromStdString(langtext::KvTsHardware));
}

// Returns the question to put to the user, or empty for local system, for a manager without the
// check, or when every directory is writable. Any other refusal raises KvAccountRefused, and a bad
// password raises before any manager call.
std::string TMainWnd::CheckServiceAccount(const TScManager& ScmHandle) {
    TTransportConfig config;
    config.LoadFromFile(LocalConfigPath());
    const TServiceAccount account = ServiceAccountFor(config);
    if (SameText(account.Account, LocalSystemAccount))
        return {};
    TScService service = OSCall([&] {
        return ScmHandle.OpenService(ServiceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
    });
    std::vector<std::string> unwritable;
    try {
        unwritable =
            service.CheckAccount(account.Account, account.Password, config.WrittenDirectories());
    } catch (const EOSError& e) {
        // A manager older than the check cannot make it: the start will.
        if (e.Code == EOPNOTSUPP)
            return {};
        throw Exception(Format(langtext::KvAccountRefused, account.Account.c_str(),
                               PcDisplayName().c_str(), e.what()));
    }
    if (unwritable.empty())
        return {};
    std::string list;
    for (const std::string& dir : unwritable)
        list += PrintableRemoteText(dir) + "\r";
    return Format(langtext::KvAccountCannotWriteAsk, account.Account.c_str(),
                  PcDisplayName().c_str(), list.c_str());
}

void TMainWnd::ChangeServiceAccount(const TScManager& ScmHandle) {
    TTransportConfig config;
    config.LoadFromFile(LocalConfigPath());
    const TServiceAccount account = ServiceAccountFor(config);
    TScService service = OSCall([&] {
        return ScmHandle.OpenService(ServiceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
    });
    OSCall([&] {
        service.ChangeConfig(nullptr, nullptr, &account.Account, &account.Password);
        return 0;
    });
}

// Example: a transport other than copy asks for local system, so a service now running as svcuser
// gives true.
bool TMainWnd::AccountChangeRestoresConfiguration(const TScManager& ScmHandle) {
    TTransportConfig config;
    config.LoadFromFile(LocalConfigPath());
    if (!ParseLogonAccount(ServiceAccountFor(config).Account).LocalSystem)
        return false;
    TScService service =
        OSCall([&] { return ScmHandle.OpenService(ServiceName, SERVICE_QUERY_CONFIG); });
    return !ParseLogonAccount(OSCall([&] { return service.QueryConfig(); }).ServiceStartName)
                .LocalSystem;
}
