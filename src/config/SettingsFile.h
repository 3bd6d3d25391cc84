#pragma once
#include <map>
#include <optional>
#include <string>

// The settings file: lines "Name=Value", "#" or ";" starts a comment line, blanks around
// the name and the value are dropped. Names compare exactly.
class CSettingsFile {
public:
    static constexpr const char* kDefaultPath = "/etc/kova-zozadu/4.0/system.conf";

    // False when the file cannot be read; error() tells why.
    bool Load(const std::string& path);
    bool LoadText(const std::string& text);
    std::optional<std::string> Get(const std::string& name) const;
    const std::string& Error() const { return m_error; }

private:
    std::map<std::string, std::string> m_values;
    std::string m_error;
};

// The command event's name for a settings file: "/KM4_COMMAND_EVENT_" and a hash of the
// file's absolute, normalised path, so that services with different settings files on one
// machine never take each other's commands. The service and the admin tool both use it.
std::string CommandEventNameFor(const std::string& settingsPath);
// prefix and a hash of the path's absolute, normalised form: the name of a machine-wide object
// (a named semaphore) that belongs to one instance alone.
std::string InstanceObjectName(const std::string& prefix, const std::string& path);
// The defaults of "Share Send Limit" and "Sender Stop Prefix", made from the program folder:
// the service and its senders derive the same names, and services on other program folders
// (or a run as another user on another folder) never share them.
std::string ShareSendLimitNameFor(const std::string& programFolder);
// Whether text may name a node: 1 to 64 letters, digits, '.', '-' or '_'.
bool IsNodeName(const std::string& text);
// "Node Name" of the file, else the machine's host name ("localhost" when it has none that
// may name a node). The service, its senders and the admin tool agree on it.
std::string NodeNameOf(const CSettingsFile& file);
std::string SenderStopPrefixFor(const std::string& programFolder);
