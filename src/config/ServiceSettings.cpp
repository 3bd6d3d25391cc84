#include "config/ServiceSettings.h"

#include "config/SettingNames.h"

CServiceSettings::CServiceSettings(std::string settingsPath, CSettingsFile file)
    : m_settingsPath(std::move(settingsPath)), m_file(std::move(file)) {}

std::string CServiceSettings::FileValue(const std::string& name,
                                        const std::string& fallback) const {
    auto value = m_file.Get(name);
    return value ? *value : fallback;
}

std::string CServiceSettings::CommandEventName() const {
    return FileValue(settingname::kCommandEvent, CommandEventNameFor(m_settingsPath));
}

std::shared_ptr<const CReceiverSettings> CServiceSettings::Receiver() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_receiver;
}

bool CServiceSettings::ApplyRows(const SettingRows& rows) {
    bool portSeen = false;
    // One reload at a time builds on the one before it.
    std::lock_guard<std::mutex> lock(m_lock);
    m_receiver = m_receiver->WithRows(rows, &portSeen);
    // A node's own listening address, from its settings file, over the database's, which
    // every node sharing the database reads alike.
    if (std::optional<std::string> listen = m_file.Get(settingname::kSmtpListen)) {
        const size_t colon = listen->rfind(':');
        if (colon != std::string::npos)
            m_receiver = m_receiver->WithRows(
                {{"ServerIP", listen->substr(0, colon)}, {"ServerPort", listen->substr(colon + 1)}},
                nullptr);
    }
    return portSeen;
}
