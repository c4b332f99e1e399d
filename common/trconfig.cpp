/*
 * Implements the transfer configuration: copying between configuration objects, reading and
 * writing its INI sections, and listing the directories the service writes. Copies go through the
 * virtual CopyValues, which lets the base class copy its own fields first and adds the transfer
 * fields only when the source is a TTransportConfig. CopyConfigFrom checks the source's type
 * before any copy. LoadFromIni and SaveToIni both hand the base part to TBaseFtConfig first, then
 * read or write the Transport and Transfer sections under matching keys.
 */
#include "common/trconfig.h"

#include "common/langtext.h"
#include "platform/errors.h"

namespace k = trconfigkeys;

TTransportConfig::TTransportConfig() = default;

// Tracked directories come first, in index order from 0 to MaxTrackDirectories - 1, and empty ones
// are skipped. Destinations are added only when Transport is ttCopy, and duplicates are kept. For
// example, tracked {"/a", "", ...} with destinations {"/d", ""} in a copy gives {"/a", "/d"}.
std::vector<std::string> TTransportConfig::WrittenDirectories() const {
    std::vector<std::string> written;
    for (int i = 0; i < MaxTrackDirectories; ++i)
        if (!GetTrackDirectory(i).empty())
            written.push_back(GetTrackDirectory(i));
    if (Transport == ttCopy)
        for (const std::string& destination : Destination)
            if (!destination.empty())
                written.push_back(destination);
    return written;
}

// The index is converted to size_t before at(), so a negative index becomes a huge value and
// throws like any index above 1.
const std::string& TTransportConfig::GetDestination(int index) const {
    return Destination.at(static_cast<size_t>(index));
}

// Uses the same bounds rule as GetDestination; when at() throws, nothing has been assigned.
void TTransportConfig::SetDestination(int index, const std::string& value) {
    Destination.at(static_cast<size_t>(index)) = value;
}

// Goes through the virtual CopyValues, so an override in a subclass also copies that subclass's
// own fields.
void TTransportConfig::CopyConfigFrom(const TPersistent* source) {
    const auto* config = dynamic_cast<const TTransportConfig*>(source);
    if (config == nullptr) {
        throw EConvertError(langtext::WrongConfigObject);
    }
    CopyValues(*config);
}

void TTransportConfig::CopyConfigTo(TPersistent* dest) const {
    TBaseFtConfig::CopyConfigTo(dest);
    if (dynamic_cast<TTransportConfig*>(dest) == nullptr) {
        throw EConvertError(langtext::WrongConfigObject);
    }
}

void TTransportConfig::CopyValues(const TBaseFtConfig& source) {
    // Runs first, so the base part is copied even when the source is a plain base configuration.
    TBaseFtConfig::CopyValues(source);
    // A plain base configuration has none of the transfer fields; they keep their values.
    if (const auto* config = dynamic_cast<const TTransportConfig*>(&source)) {
        CopyOwnValues(*config);
    }
}

void TTransportConfig::CopyOwnValues(const TTransportConfig& source) {
    // Copying from itself would change nothing, so it returns at once.
    if (&source == this) {
        return;
    }
    // Every transfer field is assigned here. A field added to the class must also be added here,
    // and to LoadFromIni and SaveToIni, or copies and files lose it.
    Connection = source.Connection;
    DisconnDelay = source.DisconnDelay;
    Destination = source.Destination;
    DestinationDirectory = source.DestinationDirectory;
    Username = source.Username;
    Password = source.Password;
    Scb = source.Scb;
    Caisse = source.Caisse;
    Filters = source.Filters;
    Messages = source.Messages;
    Meteo = source.Meteo;
    Heatmap = source.Heatmap;
    Events = source.Events;
    Footfall = source.Footfall;
    Transport = source.Transport;
    Port = source.Port;
    PassiveMode = source.PassiveMode;
    ProxyType = source.ProxyType;
    ProxyHost = source.ProxyHost;
    ProxyPort = source.ProxyPort;
    ProxyUser = source.ProxyUser;
    ProxyPassword = source.ProxyPassword;
    CurlProxy = source.CurlProxy;
}

// Base settings load first. A missing key falls back to the default given here, which for the
// plain fields matches the field's initialiser in the class.
void TTransportConfig::LoadFromIni(TIniFile& ini) {
    TBaseFtConfig::LoadFromIni(ini);
    Connection = ini.ReadString(k::Transport, k::Connection, "");
    DisconnDelay = ini.ReadInteger(k::Transport, k::DisconnDelay, 0);
    Scb = ini.ReadBool(k::Transfer, k::Scb, true);
    Caisse = ini.ReadBool(k::Transfer, k::Caisse, true);
    Filters = ini.ReadBool(k::Transfer, k::Filters, true);
    Heatmap = ini.ReadBool(k::Transfer, k::Heatmap, false);
    Messages = ini.ReadBool(k::Transfer, k::Messages, true);
    Meteo = ini.ReadBool(k::Transfer, k::Meteo, true);
    Events = ini.ReadBool(k::Transfer, k::Events, true);
    Footfall = ini.ReadBool(k::Transfer, k::Footfall, true);
    // There are only two destinations, each with its own key.
    Destination[0] = ini.ReadString(k::Transport, k::Destination0, "");
    Destination[1] = ini.ReadString(k::Transport, k::Destination1, "");
    // The fallback applies only when Destination0 is missing or empty; Destination1 has none.
    if (Destination[0].empty()) {
        // Files of earlier versions name the FTP host there.
        Destination[0] = ini.ReadString(k::Ftp, k::FtpHost, "");
    }
    DestinationDirectory = ini.ReadString(k::Transport, k::DestinationDirectory, "");
    Username = ini.ReadString(k::Transport, k::Username, "");
    Password = ini.ReadString(k::Transport, k::Password, "");
    // The type is stored by name, and the copy transfer's name applies when the key is absent.
    Transport = TransferTypeFromName(
        ini.ReadString(k::Transport, k::TransportType, langtext::TransferCopy));
    Port = ini.ReadInteger(k::Transport, k::Port, DefaultFtpPort);
    PassiveMode = ini.ReadBool(k::Transport, k::PassiveMode, false);
    // A missing proxy type is read as an empty name and goes through the same converter.
    ProxyType = ProxyTypeFromName(ini.ReadString(k::Transport, k::ProxyType, ""));
    ProxyHost = ini.ReadString(k::Transport, k::ProxyHost, DefaultProxyHost);
    ProxyPort = ini.ReadInteger(k::Transport, k::ProxyPort, DefaultProxyPort);
    ProxyUser = ini.ReadString(k::Transport, k::ProxyUser, "");
    ProxyPassword = ini.ReadString(k::Transport, k::ProxyPassword, "");
    CurlProxy = ini.ReadString(k::Transport, k::CurlProxy, "");
}

void TTransportConfig::SaveToIni(TIniFile& ini) const {
    // Writes the base settings first, then every field LoadFromIni reads, under the same sections
    // and keys. The FTP host key is read as a fallback but never written here.
    TBaseFtConfig::SaveToIni(ini);
    ini.WriteString(k::Transport, k::Connection, Connection);
    ini.WriteInteger(k::Transport, k::DisconnDelay, DisconnDelay);
    ini.WriteBool(k::Transfer, k::Scb, Scb);
    ini.WriteBool(k::Transfer, k::Caisse, Caisse);
    ini.WriteBool(k::Transfer, k::Filters, Filters);
    ini.WriteBool(k::Transfer, k::Heatmap, Heatmap);
    ini.WriteBool(k::Transfer, k::Messages, Messages);
    ini.WriteBool(k::Transfer, k::Meteo, Meteo);
    ini.WriteBool(k::Transfer, k::Events, Events);
    ini.WriteBool(k::Transfer, k::Footfall, Footfall);
    ini.WriteString(k::Transport, k::Destination0, Destination[0]);
    ini.WriteString(k::Transport, k::Destination1, Destination[1]);
    ini.WriteString(k::Transport, k::DestinationDirectory, DestinationDirectory);
    ini.WriteString(k::Transport, k::Username, Username);
    ini.WriteString(k::Transport, k::Password, Password);
    // Both enumerations are written by name, through the counterparts of the converters
    // LoadFromIni uses.
    ini.WriteString(k::Transport, k::TransportType, TransferTypeToName(Transport));
    ini.WriteInteger(k::Transport, k::Port, Port);
    ini.WriteBool(k::Transport, k::PassiveMode, PassiveMode);
    ini.WriteString(k::Transport, k::ProxyType, ProxyTypeToName(ProxyType));
    ini.WriteString(k::Transport, k::ProxyHost, ProxyHost);
    ini.WriteInteger(k::Transport, k::ProxyPort, ProxyPort);
    ini.WriteString(k::Transport, k::ProxyUser, ProxyUser);
    ini.WriteString(k::Transport, k::ProxyPassword, ProxyPassword);
    ini.WriteString(k::Transport, k::CurlProxy, CurlProxy);
}
