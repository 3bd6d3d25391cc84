#pragma once
// The tests' DNS server (tests/e2e/dns_server.py, whose docstring describes the zone JSON)
// as a real child process on 127.0.0.1. It runs under /usr/bin/python3, where Debian
// installs dnslib; DnslibAvailable() tells whether it can run here.
#include <chrono>
#include <filesystem>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace testsupport {

inline const char* const kSystemPython = "/usr/bin/python3";

inline bool DnslibAvailable() {
    return RunToEnd({kSystemPython, "-c", "import dnslib"}).exitCode == 0;
}

class DnsTestServer {
public:
    // Starts the server on a free port with this zone; Started() tells whether it did.
    explicit DnsTestServer(const std::string& zoneJson)
        : m_folder(CurrentTestFolderName("dns")), m_zone(m_folder / "zone.json") {
        Update(zoneJson);
        if (!m_child.Start({kSystemPython, KOVA_SOURCE_DIR "/tests/e2e/dns_server.py", m_zone}))
            return;
        m_child.CloseStdin();
        if (!m_child.ReadUntil("\n", 1, std::chrono::seconds(30))) return;
        try {
            m_port = std::stoi(m_child.Output());
        } catch (const std::exception&) {
            m_port = 0;
        }
    }

    bool Started() const { return m_port > 0; }
    int Port() const { return m_port; }
    // "127.0.0.1:PORT", as the DNS Server setting names it.
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    const std::string& StartOutput() const { return m_child.Output(); }

    // Replaces the zone at once; the server reads it for every question.
    void Update(const std::string& zoneJson) {
        WriteFileText(m_zone + ".new", zoneJson);
        std::filesystem::rename(m_zone + ".new", m_zone);
    }

private:
    TempFolder m_folder;
    std::string m_zone;
    ChildProcess m_child;
    int m_port = 0;
};

}  // namespace testsupport
